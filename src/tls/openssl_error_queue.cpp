/*
 * Turns OpenSSL's pending thread errors into an owned value and renders that value for messages
 * and debug output.
 */
#include "tls/openssl_error_queue.hpp"

#include <openssl/err.h>

#include "utils/format.hpp"

namespace velmora::tls {

OpensslErrorQueue OpensslErrorQueue::drain() {
    std::vector<Entry> entries;
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    // A code of 0 means the queue is empty and ends the loop.
    while (const unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        std::string text(buf);
        // The extra data is appended only when OpenSSL flags it as text and it is not empty. It is
        // copied here because OpenSSL keeps ownership of the pointer.
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
            text += ":";
            text += data;
        }
        entries.push_back(Entry{code, std::move(text)});
    }
    return OpensslErrorQueue(std::move(entries));
}

std::string OpensslErrorQueue::display() const {
    if (entries_.empty()) return "no OpenSSL error";
    std::string out;
    for (const auto& e : entries_) {
        if (!out.empty()) out += "; ";
        out += e.text;
    }
    return out;
}

std::string OpensslErrorQueue::debug() const {
    return "OpensslErrorQueue(" + utils::debug_list(entries_, [](const Entry& e) { return utils::debug_str(e.text); }) + ")";
}

}  // namespace velmora::tls
