#pragma once
// Input/output errors of the platform (sockets, files) as inner errors, classified by
// their kind: whether they count against the HSM connection and whether a retry may
// succeed.

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "core/error_catalog.hpp"

namespace velmora::core {

enum class IoErrorKind : std::uint8_t {
    // transient, not the connection's fault
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    TimedOut,
    Interrupted,
    // neither
    NotFound,
    PermissionDenied,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    AlreadyExists,
    WriteZero,
    // the connection's fault, final
    BrokenPipe,
    WouldBlock,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    // the connection's fault, transient
    HostUnreachable,
    NetworkUnreachable,
    NetworkDown,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Unsupported,
    OutOfMemory,
    InProgress,
    Other,
    Uncategorized,
};

// The kind of an operating-system error code; codes of other categories are `Other`.
[[nodiscard]] IoErrorKind io_error_kind_of(std::error_code ec) noexcept;

// An I/O failure: its kind and the platform's text.
class IoError final : public CatalogError<IoError, IoErrorKind> {
public:
    IoError(IoErrorKind kind, std::string message) : CatalogError(kind, {Field::text(std::move(message))}) {}
    explicit IoError(std::error_code ec) : IoError(io_error_kind_of(ec), ec.message()) {}

    [[nodiscard]] const std::string& message() const noexcept { return *fields()[0].as_text(); }
    [[nodiscard]] static std::span<const Row> table() noexcept;
};

}  // namespace velmora::core
