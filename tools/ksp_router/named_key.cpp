#include "ksp_router/named_key.hpp"

namespace velmora::ksp_router {

NamedKey::NamedKey(Session& session, const std::string& name) : session_(session) {
    const std::u16string wide = to_wide(name);
    if (const SECURITY_STATUS st = session_.table.OpenKey(session_.provider, &handle_, wide.c_str(), 0, 0);
        st != platform::ERROR_SUCCESS) {
        handle_ = 0;
        failure_ = fail("OpenKey", st);
    }
}

NamedKey::~NamedKey() {
    if (handle_ != 0) (void)session_.table.FreeKey(session_.provider, handle_);
}

std::optional<std::vector<std::uint8_t>> NamedKey::property(const std::u16string& name, int& exit_code) const {
    platform::DWORD size = 0;
    SECURITY_STATUS st = session_.table.GetKeyProperty(session_.provider, handle_, name.c_str(), nullptr, 0, &size, 0);
    std::vector<std::uint8_t> value(size);
    if (st == platform::ERROR_SUCCESS) {
        st = session_.table.GetKeyProperty(session_.provider, handle_, name.c_str(), value.data(), size, &size, 0);
    }
    if (st != platform::ERROR_SUCCESS) {
        exit_code = fail("GetKeyProperty", st);
        return std::nullopt;
    }
    value.resize(size);
    return value;
}

}  // namespace velmora::ksp_router
