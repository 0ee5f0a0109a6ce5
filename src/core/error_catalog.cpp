#include "core/error_catalog.hpp"

#include <charconv>

#include "core/attribute.hpp"
#include "utils/format.hpp"
#include "utils/overloaded.hpp"

namespace velmora::core {

Field Field::text(std::string value) { return Field(Value(std::move(value))); }

Field Field::optional_text(std::optional<std::string> value) {
    if (!value) return Field(Value(Absent{}), true);
    return Field(Value(std::move(*value)), true);
}

Field Field::number(std::uint64_t value) { return Field(Value(value)); }

Field Field::signed_number(std::int64_t value) { return Field(Value(value)); }

Field Field::cause(InnerErrorBox error) { return Field(Value(Boxed{std::move(error), true})); }

Field Field::plain_cause(std::shared_ptr<const Error> error) { return Field(Value(std::move(error))); }

Field Field::value(InnerErrorBox error) { return Field(Value(Boxed{std::move(error), false})); }

Field Field::optional_value(std::optional<InnerErrorBox> error) {
    if (!error) return Field(Value(Absent{}), true);
    return Field(Value(Boxed{std::move(*error), false}), true);
}

Field Field::rendered(std::string display, std::string debug) {
    return Field(Value(Rendered{std::move(display), std::move(debug)}));
}

Field Field::attribute(Attribute value) {
    return Field(Value(std::make_shared<const Attribute>(std::move(value))));
}

namespace {

using utils::Overloaded;

std::string names_list(const auto& names) {
    return utils::debug_list(names, [](const auto& n) { return std::string(n.name); });
}

}  // namespace

std::string Field::display() const {
    return std::visit(
        Overloaded{
            [](std::monostate) { return std::string(); },
            [](Absent) { return std::string(); },
            [](const std::string& s) { return s; },
            [](std::uint64_t n) { return fmt::format("{}", n); },
            [](std::int64_t n) { return fmt::format("{}", n); },
            [](const Boxed& b) { return b.box->display(); },
            [](const Name& n) { return std::string(n.name); },
            [](const std::vector<Name>& ns) { return names_list(ns); },
            [](const Rendered& r) { return r.display; },
            [](const std::shared_ptr<const Attribute>& a) { return a->debug(); },
            [](const std::shared_ptr<const Error>& e) { return e ? e->display() : std::string(); },
            [](const Part& p) { return p.error->display(); },
        },
        v_);
}

std::string Field::debug() const {
    std::string inner = std::visit(
        Overloaded{
            [](std::monostate) { return std::string(); },
            [](Absent) { return std::string("None"); },
            [](const std::string& s) { return utils::debug_str(s); },
            [](std::uint64_t n) { return fmt::format("{}", n); },
            [](std::int64_t n) { return fmt::format("{}", n); },
            [](const Boxed& b) { return b.box->debug(); },
            [](const Name& n) { return std::string(n.name); },
            [](const std::vector<Name>& ns) { return names_list(ns); },
            [](const Rendered& r) { return r.debug; },
            [](const std::shared_ptr<const Attribute>& a) { return a->debug(); },
            [](const std::shared_ptr<const Error>& e) { return e ? e->debug() : std::string(); },
            [](const Part& p) { return p.error->debug(); },
        },
        v_);
    if (optional_ && !std::holds_alternative<Absent>(v_)) return "Some(" + inner + ")";
    return inner;
}

std::string Field::name_text() const {
    if (const auto* a = std::get_if<std::shared_ptr<const Attribute>>(&v_)) return std::string(name_of((*a)->kind()));
    return display();
}

std::string Field::hex(bool prefix) const {
    std::uint32_t v = 0;
    if (const auto* n = std::get_if<std::uint64_t>(&v_)) {
        v = static_cast<std::uint32_t>(*n);
    } else if (const auto* s = std::get_if<std::int64_t>(&v_)) {
        v = static_cast<std::uint32_t>(*s);
    } else {
        return display();
    }
    return prefix ? utils::hex32(v) : utils::hex32_bare(v);
}

const VelmoraInnerError* Field::error() const noexcept {
    if (const auto* b = std::get_if<Boxed>(&v_)) return &b->box.get();
    return nullptr;
}

const Error* Field::payload() const noexcept {
    if (const auto* p = std::get_if<Part>(&v_)) return p->error.get();
    return error();
}

std::optional<bool> Field::answer_of(bool metric) const noexcept {
    if (const auto* b = std::get_if<Boxed>(&v_)) {
        return metric ? b->box->should_track_error_metric() : b->box->is_retryable();
    }
    if (const auto* p = std::get_if<Part>(&v_)) return metric ? p->metric : p->retryable;
    return std::nullopt;
}

bool Field::is_source() const noexcept {
    if (const auto* b = std::get_if<Boxed>(&v_)) return b->source;
    return std::holds_alternative<std::shared_ptr<const Error>>(v_);
}

const Error* Field::source_error() const noexcept {
    if (const auto* b = std::get_if<Boxed>(&v_)) return b->source ? &b->box.get() : nullptr;
    if (const auto* e = std::get_if<std::shared_ptr<const Error>>(&v_)) return e->get();
    return nullptr;
}

void Field::report_as_source() noexcept {
    if (auto* b = std::get_if<Boxed>(&v_)) b->source = true;
}

const std::string* Field::as_text() const noexcept { return std::get_if<std::string>(&v_); }

std::optional<std::uint64_t> Field::as_number() const noexcept {
    if (const auto* n = std::get_if<std::uint64_t>(&v_)) return *n;
    return std::nullopt;
}

const Attribute* Field::as_attribute() const noexcept {
    if (const auto* a = std::get_if<std::shared_ptr<const Attribute>>(&v_)) return a->get();
    return nullptr;
}

std::string render_text(std::string_view text, const Fields& fields) {
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
            out += '}';
            i += 2;
            continue;
        }
        const std::size_t close = c == '{' ? text.find('}', i) : std::string_view::npos;
        if (close == std::string_view::npos) {
            out += c;
            ++i;
            continue;
        }
        std::string_view spec = text.substr(i + 1, close - i - 1);
        std::size_t index = next;
        const std::size_t colon = spec.find(':');
        const std::string_view position = spec.substr(0, colon);
        if (!position.empty()) {
            std::from_chars(position.data(), position.data() + position.size(), index);
        } else {
            ++next;
        }
        spec = colon == std::string_view::npos ? std::string_view() : spec.substr(colon + 1);
        if (index < fields.size()) {
            const Field& f = fields[index];
            if (spec.empty()) {
                out += f.display();
            } else if (spec == "?") {
                out += f.debug();
            } else if (spec == "#010X") {
                out += f.hex(true);
            } else if (spec == "08X?" || spec == "08X") {
                out += f.hex(false);
            } else if (spec == "n") {
                out += f.name_text();
            } else {
                out += f.display();
            }
        }
        i = close + 1;
    }
    return out;
}

std::string render_debug(std::string_view name, const Fields& fields) {
    utils::DebugTuple t(name);
    for (const auto& f : fields) t.field_raw(f.debug());
    return t.finish();
}

bool answer(Answer a, const Fields& fields, bool metric) noexcept {
    switch (a) {
        case Answer::No: return false;
        case Answer::Yes: return true;
        case Answer::Payload:
            for (const auto& f : fields) {
                if (const auto a = f.answer_of(metric)) return *a;
            }
            return false;
    }
    return false;
}

const Error* first_source(const Fields& fields) noexcept {
    for (const auto& f : fields) {
        if (const auto* e = f.source_error()) return e;
    }
    return nullptr;
}

}  // namespace velmora::core
