/*
 * Answers JSON requests against an in-memory map from object id to attributes, where each object
 * is kept as one JSON object keyed by attribute type. Attribute lists and templates go through the
 * same conversion, which refuses repeated types before anything is stored or searched. Refusals
 * the client should see come back as ordinary "Error" answers, while a missing or wrongly typed
 * field makes the JSON library throw to the caller.
 */
#include "sim/handlers_cert_store.hpp"

#include <vector>

namespace velmora::sim {

namespace {

using json = nlohmann::json;

// The kind is either a plain string, such as "ObjectNotFound", or an object carrying details, such
// as {"DuplicateAttribute": ["A"]}.
json store_error(json kind) { return {{"operation", "Error"}, {"result", {{"kind", std::move(kind)}}}}; }

// The attributes as a map by type; a type given twice is named in the refusal.
std::optional<json> by_type(const json& list, json& duplicates) {
    // For the types A, B, A the duplicates become ["A"] and no map is returned. An attribute
    // without a value is kept as null, so it still counts as present.
    json out = json::object();
    for (const auto& a : list) {
        const std::string type = a.at("type").get<std::string>();
        if (out.contains(type)) duplicates.push_back(type);
        out[type] = a.contains("value") ? a.at("value") : json();
    }
    if (!duplicates.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<json> SimCertStore::answer(const json& body) {
    const std::string op = body.value("operation", "");
    const json params = body.value("parameters", json());
    json duplicates = json::array();
    if (op == "CreateObject") {
        auto attributes = by_type(params.at("attributes"), duplicates);
        if (!attributes) return store_error({{"DuplicateAttribute", duplicates}});
        // Taken after the duplicate check, so a refused create uses up no id; ids of destroyed
        // objects are not given out again.
        const std::uint64_t id = next_id_++;
        objects_[id] = std::move(*attributes);
        return json{{"operation", "CreateObject"}, {"result", {{"object_id", id}}}};
    }
    if (op == "FindObjects") {
        ++find_requests_;
        auto wanted = by_type(params.at("template"), duplicates);
        if (!wanted) return store_error({{"DuplicateAttribute", duplicates}});
        std::uint64_t after = 0;
        // The token is the decimal id at which to resume, and that id is itself still to be
        // returned.
        if (params.at("start_token").is_string()) after = std::stoull(params.at("start_token").get<std::string>());
        std::vector<std::uint64_t> found;
        std::optional<std::string> next;
        for (const auto& [id, attributes] : objects_) {
            if (id < after) continue;
            bool match = true;
            // An empty template matches every object.
            for (const auto& [type, value] : wanted->items()) {
                if (!attributes.contains(type) || attributes.at(type) != value) match = false;
            }
            if (!match) continue;
            // Checked only once a further match is found, so a full last page carries no token.
            // With a page size of 2 and matches 0x1000, 0x1001 and 0x1002, the answer lists the
            // first two and the token "4098", which is 0x1002.
            if (found.size() == page_size_) {
                next = std::to_string(id);
                break;
            }
            found.push_back(id);
        }
        json result = {{"object_handles", found}};
        if (next) result["next_token"] = *next;
        return json{{"operation", "FindObjects"}, {"result", std::move(result)}};
    }
    // Tested before the object lookup, so a foreign operation yields no answer rather than
    // ObjectNotFound.
    if (op != "DestroyObject" && op != "GetAttributeValues" && op != "GetAllAttributeValues" &&
        op != "SetAttributeValues") {
        return std::nullopt;
    }
    const auto object = objects_.find(params.at("object_id").get<std::uint64_t>());
    if (object == objects_.end()) return store_error("ObjectNotFound");
    if (op == "DestroyObject") {
        objects_.erase(object);
        return json{{"operation", "DestroyObject"}, {"result", nullptr}};
    }
    if (op == "SetAttributeValues") {
        auto attributes = by_type(params.at("attributes"), duplicates);
        if (!attributes) return store_error({{"DuplicateAttribute", duplicates}});
        // Merges into the object: types not named keep their values.
        for (const auto& [type, value] : attributes->items()) object->second[type] = value;
        return json{{"operation", "SetAttributeValues"}, {"result", nullptr}};
    }
    json items = json::array();
    // A type the object lacks becomes a "None" entry in its place, so the other types are still
    // answered.
    const auto item = [&](const std::string& type) {
        if (!object->second.contains(type)) return json{{"None", type}};
        return json{{"Some", {{"type", type}, {"value", object->second.at(type)}}}};
    };
    if (op == "GetAllAttributeValues") {
        for (const auto& [type, value] : object->second.items()) items.push_back(item(type));
    } else {
        for (const auto& type : params.at("attributes")) items.push_back(item(type.get<std::string>()));
    }
    return json{{"operation", op}, {"result", {{"attributes", std::move(items)}}}};
}

}  // namespace velmora::sim
