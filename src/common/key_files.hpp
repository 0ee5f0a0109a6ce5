#pragma once
// The local key file store: one small file per named key under the machine-wide
// profile, holding the key's name and the HSM handles of its private and public
// halves. Files of both generations are read; version 2 is written.
//
// The store never follows links: every file is opened relative to the key directory
// with O_NOFOLLOW and must be a regular file, deletion removes the directory entry
// itself, and writes go through a temporary file that is published atomically.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/inner_error.hpp"

namespace velmora::common {

// An operating-system error ("No such file or directory (os error 2)") or a fixed
// condition of the store ("failed to fill whole buffer").
class IoError final : public core::VelmoraInnerError {
public:
    explicit IoError(int os_error) : os_error_(os_error) {}
    IoError(int os_error, std::string message) : os_error_(os_error), message_(std::move(message)) {}

    // The errno value; 0 for conditions of the store itself.
    [[nodiscard]] int os_error() const noexcept { return os_error_; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override { return std::make_unique<IoError>(*this); }

    // The data ended before the record did.
    [[nodiscard]] static IoError unexpected_eof() { return IoError(0, "failed to fill whole buffer"); }

private:
    int os_error_;
    std::string message_;
};

// The record a key file holds.
struct KeyData {
    std::string name;
    std::vector<std::uint8_t> private_key_handle;  // 8 bytes, most significant first
    std::vector<std::uint8_t> public_key_handle;
    bool operator==(const KeyData&) const = default;
};

// Failure of decoding or encoding a key file.
class KeyFileError final : public core::VelmoraInnerError {
public:
    enum class Kind { Io, Json, Version, Utf16 };

    [[nodiscard]] static KeyFileError io(IoError e) {
        std::string text = e.display();
        return KeyFileError(Kind::Io, std::move(text), 0, std::move(e));
    }
    [[nodiscard]] static KeyFileError json(std::string message) { return KeyFileError(Kind::Json, std::move(message), 0, {}); }
    [[nodiscard]] static KeyFileError version(std::uint32_t v) { return KeyFileError(Kind::Version, {}, v, {}); }
    [[nodiscard]] static KeyFileError utf16() { return KeyFileError(Kind::Utf16, "invalid utf-16: lone surrogate found", 0, {}); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint32_t unsupported_version() const noexcept { return version_; }

    [[nodiscard]] std::string display() const override;
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] const core::Error* source() const noexcept override;
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<KeyFileError>(*this);
    }

private:
    KeyFileError(Kind kind, std::string text, std::uint32_t version, std::optional<IoError> io)
        : kind_(kind), text_(std::move(text)), version_(version), io_(std::move(io)) {}

    Kind kind_;
    std::string text_;
    std::uint32_t version_;
    std::optional<IoError> io_;
};

// What went wrong in a store operation, kept apart the way callers report it:
// FileStorage (the key directory or the existence probe), Io (reading, creating the
// directory, writing, deleting) and Format (the file's content).
class KeyStoreError final : public core::VelmoraInnerError {
public:
    enum class Kind { FileStorage, Io, Format };

    KeyStoreError(Kind kind, IoError e) : kind_(kind), error_(std::move(e)) {}
    explicit KeyStoreError(KeyFileError e) : kind_(Kind::Format), error_(std::move(e)) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const core::VelmoraInnerError& inner() const noexcept;

    [[nodiscard]] std::string display() const override { return inner().display(); }
    [[nodiscard]] std::string debug() const override { return inner().debug(); }
    [[nodiscard]] const core::Error* source() const noexcept override { return inner().source(); }
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<KeyStoreError>(*this);
    }

private:
    Kind kind_;
    std::variant<IoError, KeyFileError> error_;
};

// Decodes a key file of either version.
[[nodiscard]] std::expected<KeyData, KeyFileError> decode_key_file(std::span<const std::uint8_t> bytes);
// The version 2 file: 00 00 00 00, 02 00 00 00, then the compact JSON record.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, KeyFileError> encode_key_file(const KeyData& key);

// A key name is stored under itself, so only plain file names have a file: not
// empty, not "." or "..", no '/', '\\' or ':', no control characters, at most NAME_MAX
// (255) bytes.
[[nodiscard]] bool is_plain_key_file_name(std::string_view name) noexcept;

// The key file directory: the default user profile directory followed by
// AppData/Roaming/Microsoft/Crypto/BreltonKSP/GlobalPartition.
[[nodiscard]] std::expected<std::filesystem::path, IoError> legacy_global_partition_dir();

// Where the file of one key lives.
class KeyFilePath {
public:
    KeyFilePath(std::filesystem::path directory, std::string name) : directory_(std::move(directory)), name_(std::move(name)) {}
    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // A name that is not a plain file name has no file: it reads as absent and is never written.
    [[nodiscard]] bool has_file() const noexcept { return is_plain_key_file_name(name_); }

private:
    std::filesystem::path directory_;
    std::string name_;
};

[[nodiscard]] std::expected<KeyFilePath, IoError> build_key_file_path(std::string_view key_name);

// Whether the key's file can be opened for reading. A missing file or directory, or
// a name without a file, is false; any other failure (a link in place of the file,
// a file that is not regular, no permission) is an error.
[[nodiscard]] std::expected<bool, IoError> key_file_exists(const KeyFilePath& path);

// The whole content of the key's file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_key_file(const KeyFilePath& path);

enum class WriteMode {
    CreateNew,  // fail with EEXIST when the key already has a file
    Replace,    // atomically replace an existing file
};

// Creates the directory (with its parents) when missing, writes the content to a
// temporary file and publishes it under the key's name.
[[nodiscard]] std::expected<void, IoError> write_key_file(const KeyFilePath& path, std::span<const std::uint8_t> content,
                                                          WriteMode mode);

// Removes the key's directory entry (a link is removed itself, never its target).
[[nodiscard]] std::expected<void, IoError> delete_key_file(const KeyFilePath& path);

// The names of the key files in the key directory: regular files only, sorted;
// an absent directory has none.
[[nodiscard]] std::expected<std::vector<std::string>, IoError> list_key_file_names();

// check_for_key_handles_in_file_storage: the existence probe with its error kept as a
// FileStorage error.
[[nodiscard]] std::expected<bool, KeyStoreError> check_for_key_handles_in_file_storage(const KeyFilePath& path);

struct KeyHandles {
    std::optional<std::vector<std::uint8_t>> private_key_handle;
    std::optional<std::vector<std::uint8_t>> public_key_handle;
    bool operator==(const KeyHandles&) const = default;
};

// The handles a key file names; an empty or all-zero handle names no key object.
[[nodiscard]] std::expected<KeyHandles, KeyStoreError> get_key_handles_from_file_storage(const KeyFilePath& path);

// Publishes the key's file over the one found when the key was created: only while the
// present file still names `recorded` (true), or as a new file when it is gone (false). A
// file another caller wrote since fails with EEXIST and stays. The check and the publish
// hold the key directory's lock, so two such replacements of one file never both pass.
[[nodiscard]] std::expected<bool, IoError> replace_recorded_key_file(const KeyFilePath& path,
                                                                     std::span<const std::uint8_t> content,
                                                                     const KeyHandles& recorded);

// Removes the key's file only while it names `recorded`, under the lock the replacement
// above holds: true when removed, false when it names another key (it stays). No file
// fails with ENOENT; anything else standing there that is not a key file is an error.
[[nodiscard]] std::expected<bool, IoError> delete_recorded_key_file(const KeyFilePath& path, const KeyHandles& recorded);

}  // namespace velmora::common
