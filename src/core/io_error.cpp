#include "core/io_error.hpp"

#include <cerrno>

namespace velmora::core {
namespace {

using Kind = IoErrorKind;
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
static_assert(rows_in_order(kRows));

struct ErrnoKind {
    int code;
    IoErrorKind kind;
};
constexpr ErrnoKind kErrnoKinds[] = {
    {ECONNREFUSED, Kind::ConnectionRefused}, {ECONNRESET, Kind::ConnectionReset},
    {ECONNABORTED, Kind::ConnectionAborted}, {ETIMEDOUT, Kind::TimedOut},
    {EINTR, Kind::Interrupted},              {ENOENT, Kind::NotFound},
    {EACCES, Kind::PermissionDenied},        {EPERM, Kind::PermissionDenied},
    {ENOTCONN, Kind::NotConnected},          {EADDRINUSE, Kind::AddrInUse},
    {EADDRNOTAVAIL, Kind::AddrNotAvailable}, {EEXIST, Kind::AlreadyExists},
    {EPIPE, Kind::BrokenPipe},               {EAGAIN, Kind::WouldBlock},
    {EWOULDBLOCK, Kind::WouldBlock},         {EINVAL, Kind::InvalidInput},
    {EHOSTUNREACH, Kind::HostUnreachable},   {ENETUNREACH, Kind::NetworkUnreachable},
    {ENETDOWN, Kind::NetworkDown},           {ENOTDIR, Kind::NotADirectory},
    {EISDIR, Kind::IsADirectory},            {ENOTEMPTY, Kind::DirectoryNotEmpty},
    {EROFS, Kind::ReadOnlyFilesystem},       {ELOOP, Kind::FilesystemLoop},
    {ESTALE, Kind::StaleNetworkFileHandle},  {ENOSPC, Kind::StorageFull},
    {ESPIPE, Kind::NotSeekable},             {EDQUOT, Kind::FilesystemQuotaExceeded},
    {EFBIG, Kind::FileTooLarge},             {EBUSY, Kind::ResourceBusy},
    {ETXTBSY, Kind::ExecutableFileBusy},     {EDEADLK, Kind::Deadlock},
    {EXDEV, Kind::CrossesDevices},           {EMLINK, Kind::TooManyLinks},
    {ENAMETOOLONG, Kind::InvalidFilename},   {E2BIG, Kind::ArgumentListTooLong},
    {ENOSYS, Kind::Unsupported},             {ENOTSUP, Kind::Unsupported},
    {ENOMEM, Kind::OutOfMemory},             {EINPROGRESS, Kind::InProgress},
};

}  // namespace

std::span<const Row> IoError::table() noexcept { return kRows; }

IoErrorKind io_error_kind_of(std::error_code ec) noexcept {
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return Kind::Other;
    for (const auto& e : kErrnoKinds) {
        if (e.code == ec.value()) return e.kind;
    }
    return Kind::Uncategorized;
}

}  // namespace velmora::core
