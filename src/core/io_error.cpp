/*
 * Sorts operating-system error codes into I/O kinds and holds, per kind, the text and the two
 * answers an IoError gives. An error built from a std::error_code first passes through
 * io_error_kind_of, which searches the errno list; the resulting kind then selects a row of the
 * catalog table. The system's own message travels as the single text field that fills the row's
 * "{}". All data here is constexpr, so lookups share no mutable state.
 */
#include "core/io_error.hpp"

#include <cerrno>

namespace velmora::core {
namespace {

namespace io_rows {
using Kind = IoErrorKind;
// The last two columns say whether the error counts against the connection and whether a retry may
// succeed. ECONNRESET, for instance, becomes ConnectionReset with No, Yes: not counted, worth
// retrying. BrokenPipe is the reverse. The rows follow the enum's order and its four groups, so a
// new kind needs its row at the same position.
constexpr Row kRows[] = {
    VELMORA_ROW(ConnectionRefused, "{}", No, Yes),
    VELMORA_ROW(ConnectionReset, "{}", No, Yes),
    VELMORA_ROW(ConnectionAborted, "{}", No, Yes),
    VELMORA_ROW(TimedOut, "{}", No, Yes),
    VELMORA_ROW(Interrupted, "{}", No, Yes),
    VELMORA_ROW(NotFound, "{}", No, No),
    VELMORA_ROW(PermissionDenied, "{}", No, No),
    VELMORA_ROW(NotConnected, "{}", No, No),
    VELMORA_ROW(AddrInUse, "{}", No, No),
    VELMORA_ROW(AddrNotAvailable, "{}", No, No),
    VELMORA_ROW(AlreadyExists, "{}", No, No),
    VELMORA_ROW(WriteZero, "{}", No, No),
    VELMORA_ROW(BrokenPipe, "{}", Yes, No),
    VELMORA_ROW(WouldBlock, "{}", Yes, No),
    VELMORA_ROW(InvalidInput, "{}", Yes, No),
    VELMORA_ROW(InvalidData, "{}", Yes, No),
    VELMORA_ROW(UnexpectedEof, "{}", Yes, No),
    VELMORA_ROW(HostUnreachable, "{}", Yes, Yes),
    VELMORA_ROW(NetworkUnreachable, "{}", Yes, Yes),
    VELMORA_ROW(NetworkDown, "{}", Yes, Yes),
    VELMORA_ROW(NotADirectory, "{}", Yes, Yes),
    VELMORA_ROW(IsADirectory, "{}", Yes, Yes),
    VELMORA_ROW(DirectoryNotEmpty, "{}", Yes, Yes),
    VELMORA_ROW(ReadOnlyFilesystem, "{}", Yes, Yes),
    VELMORA_ROW(FilesystemLoop, "{}", Yes, Yes),
    VELMORA_ROW(StaleNetworkFileHandle, "{}", Yes, Yes),
    VELMORA_ROW(StorageFull, "{}", Yes, Yes),
    VELMORA_ROW(NotSeekable, "{}", Yes, Yes),
    VELMORA_ROW(FilesystemQuotaExceeded, "{}", Yes, Yes),
    VELMORA_ROW(FileTooLarge, "{}", Yes, Yes),
    VELMORA_ROW(ResourceBusy, "{}", Yes, Yes),
    VELMORA_ROW(ExecutableFileBusy, "{}", Yes, Yes),
    VELMORA_ROW(Deadlock, "{}", Yes, Yes),
    VELMORA_ROW(CrossesDevices, "{}", Yes, Yes),
    VELMORA_ROW(TooManyLinks, "{}", Yes, Yes),
    VELMORA_ROW(InvalidFilename, "{}", Yes, Yes),
    VELMORA_ROW(ArgumentListTooLong, "{}", Yes, Yes),
    VELMORA_ROW(Unsupported, "{}", Yes, Yes),
    VELMORA_ROW(OutOfMemory, "{}", Yes, Yes),
    VELMORA_ROW(InProgress, "{}", Yes, Yes),
    VELMORA_ROW(Other, "{}", Yes, Yes),
    VELMORA_ROW(Uncategorized, "{}", Yes, Yes),
};
// Checked at compile time, so a table that fails the check stops the build instead of giving wrong
// answers at run time.
static_assert(rows_in_order(kRows));
}  // namespace io_rows

struct ErrnoKind {
    int code;
    IoErrorKind kind;
};
// Several codes may share a kind, as EACCES and EPERM do. EAGAIN and EWOULDBLOCK are the same
// number on Linux; a searched list accepts that duplicate, where switch labels would not compile.
// WriteZero, InvalidData and UnexpectedEof have no errno here, so they arise only when a caller
// passes the kind itself.
constexpr ErrnoKind kErrnoKinds[] = {
    {ECONNREFUSED, IoErrorKind::ConnectionRefused}, {ECONNRESET, IoErrorKind::ConnectionReset},
    {ECONNABORTED, IoErrorKind::ConnectionAborted}, {ETIMEDOUT, IoErrorKind::TimedOut},
    {EINTR, IoErrorKind::Interrupted},              {ENOENT, IoErrorKind::NotFound},
    {EACCES, IoErrorKind::PermissionDenied},        {EPERM, IoErrorKind::PermissionDenied},
    {ENOTCONN, IoErrorKind::NotConnected},          {EADDRINUSE, IoErrorKind::AddrInUse},
    {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable}, {EEXIST, IoErrorKind::AlreadyExists},
    {EPIPE, IoErrorKind::BrokenPipe},               {EAGAIN, IoErrorKind::WouldBlock},
    {EWOULDBLOCK, IoErrorKind::WouldBlock},         {EINVAL, IoErrorKind::InvalidInput},
    {EHOSTUNREACH, IoErrorKind::HostUnreachable},   {ENETUNREACH, IoErrorKind::NetworkUnreachable},
    {ENETDOWN, IoErrorKind::NetworkDown},           {ENOTDIR, IoErrorKind::NotADirectory},
    {EISDIR, IoErrorKind::IsADirectory},            {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    {EROFS, IoErrorKind::ReadOnlyFilesystem},       {ELOOP, IoErrorKind::FilesystemLoop},
    {ESTALE, IoErrorKind::StaleNetworkFileHandle},  {ENOSPC, IoErrorKind::StorageFull},
    {ESPIPE, IoErrorKind::NotSeekable},             {EDQUOT, IoErrorKind::FilesystemQuotaExceeded},
    {EFBIG, IoErrorKind::FileTooLarge},             {EBUSY, IoErrorKind::ResourceBusy},
    {ETXTBSY, IoErrorKind::ExecutableFileBusy},     {EDEADLK, IoErrorKind::Deadlock},
    {EXDEV, IoErrorKind::CrossesDevices},           {EMLINK, IoErrorKind::TooManyLinks},
    {ENAMETOOLONG, IoErrorKind::InvalidFilename},   {E2BIG, IoErrorKind::ArgumentListTooLong},
    {ENOSYS, IoErrorKind::Unsupported},             {ENOTSUP, IoErrorKind::Unsupported},
    {ENOMEM, IoErrorKind::OutOfMemory},             {EINPROGRESS, IoErrorKind::InProgress},
};

}  // namespace

std::span<const Row> IoError::table() noexcept { return io_rows::kRows; }

IoErrorKind io_error_kind_of(std::error_code ec) noexcept {
    // Only these two categories carry errno values on POSIX systems. The same number in another
    // category means something unrelated, so it must not reach the search.
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return IoErrorKind::Other;
    for (const auto& e : kErrnoKinds) {
        if (e.code == ec.value()) return e.kind;
    }
    // Reached by an errno without an entry and also by value 0, since errno constants are
    // positive.
    return IoErrorKind::Uncategorized;
}

}  // namespace velmora::core
