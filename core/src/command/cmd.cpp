// Command constructors, location and route override, and the numeric
// reading of host values used for paging.
#include "command/cmd.hpp"

#include "format/command.hpp"
#include "format/pipeline.hpp"
#include "pipeline/white_space.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <string>

namespace kelvara::command::cmd {

namespace fmt = format;

namespace {

// The members every command has; the kind's own members follow. Strings
// are copied once, straight into the arena.
Json base(const Schema& schema, std::string_view kind) {
    Json out = Json::object();
    auto& obj = out.get_ref<JsonObject&>();
    obj.emplace(fmt::kCollection, Json(std::string_view(schema.collection)));
    obj.emplace(fmt::kKind, Json(kind));
    with_loc(out, schema);
    return out;
}

struct Route {
    json::StringMember source;            // new source, when to be set
    const Json* ns = nullptr;             // new namespace, when to be set
};

bool is_command(const Json& value) {
    return value.is_object() && value.contains(fmt::kKind) && value.contains(fmt::kCollection);
}

// Members of an envelope that hold one command, and those that hold a list
// of commands or of steps each carrying one under "command".
constexpr std::string_view kCommandSlots[] = {fmt::kCommand, fmt::kCountCommand, fmt::kNeedsProbe, fmt::kFindCommand,
                                               fmt::kDeleteCommand};
constexpr std::string_view kCommandLists[] = {fmt::kCommands, fmt::kSteps};

void override_value(Json& value, const Route& route);

// A command's own location, and that of the command it carries to run
// first. Its filter, pipeline and documents are the caller's data and are
// never looked into.
void override_command(Json& command, const Route& route) {
    auto& obj = command.get_ref<JsonObject&>();
    if (route.source) obj.insert_or_assign(std::string(fmt::kSource), *route.source);
    if (route.ns) obj.insert_or_assign(std::string(fmt::kNamespace), *route.ns);
    if (auto pre = obj.find(fmt::kPreCommand); pre != obj.end() && is_command(pre->second))
        override_command(pre->second, route);
}

// A plan is a command or an envelope: only the envelope's command slots
// are walked.
void override_value(Json& value, const Route& route) {
    if (is_command(value)) {
        override_command(value, route);
        return;
    }
    if (!value.is_object()) return;
    auto& obj = value.get_ref<JsonObject&>();
    for (std::string_view slot : kCommandSlots)
        if (auto it = obj.find(slot); it != obj.end() && is_command(it->second)) override_command(it->second, route);
    for (std::string_view list : kCommandLists) {
        auto it = obj.find(list);
        if (it == obj.end() || !it->second.is_array()) continue;
        for (Json& element : it->second.get_ref<JsonArray&>()) override_value(element, route);
    }
}

// Sign and ASCII digits only, at least one digit.
bool is_decimal_integer(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

double string_to_number(std::string_view s) {
    s = pipeline::text::trim_white_space(s);
    if (s.empty()) return 0;
    if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) return 0;
    if (is_decimal_integer(s)) {
        const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
        return static_cast<double>(v);
    }
    // from_chars takes no leading '+'; "+-1" stays a parse failure.
    std::string_view body = s[0] == '+' ? s.substr(1) : s;
    if (body.empty() || (s[0] == '+' && body[0] == '-')) return 0;
    double d = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (ptr != body.data() + body.size()) return 0;
    if (ec == std::errc::result_out_of_range) {
        // The text is a well-formed decimal number out of double range:
        // strtod gives the rounded result (infinity, or zero for underflow).
        d = std::strtod(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return 0;
    }
    return std::isnan(d) ? 0 : d;
}

}  // namespace

void with_loc(Json& command, const Schema& schema) {
    if (command.is_null()) command = Json::object();
    auto& obj = command.get_ref<JsonObject&>();
    obj.insert_or_assign(fmt::kSource, Json(schema.source()));
    obj.insert_or_assign(fmt::kNamespace, schema.namespace_ && !schema.namespace_->empty()
                                              ? Json(std::string_view(*schema.namespace_))
                                              : Json());
}

Json cmd_find(const Schema& schema, Json filter, std::optional<Json> projection) {
    Json out = base(schema, fmt::kFind);
    auto& obj = out.get_ref<JsonObject&>();
    obj.emplace(fmt::kFilter, std::move(filter));
    obj.emplace(fmt::kProjection, projection ? std::move(*projection) : Json());
    return out;
}

Json cmd_find_one(const Schema& schema, Json filter, std::optional<Json> projection) {
    Json out = base(schema, fmt::kFindOne);
    out[fmt::kFilter] = std::move(filter);
    out[fmt::kProjection] = projection ? std::move(*projection) : Json();
    return out;
}

Json cmd_aggregate(const Schema& schema, Json stages) {
    Json out = base(schema, fmt::kAggregate);
    out.get_ref<JsonObject&>().emplace(fmt::kPipeline, std::move(stages));
    return out;
}

Json cmd_count_documents(const Schema& schema, Json filter) {
    Json out = base(schema, fmt::kCountDocuments);
    out[fmt::kFilter] = std::move(filter);
    return out;
}

Json cmd_insert_one(const Schema& schema, Json doc) {
    Json out = base(schema, fmt::kInsertOne);
    out[fmt::kDoc] = std::move(doc);
    return out;
}

Json cmd_insert_many(const Schema& schema, Json docs) {
    Json out = base(schema, fmt::kInsertMany);
    out[fmt::kDocs] = std::move(docs);
    return out;
}

Json cmd_update_many(const Schema& schema, Json filter, Json update) {
    Json out = base(schema, fmt::kUpdateMany);
    out[fmt::kFilter] = std::move(filter);
    out[fmt::kUpdate] = std::move(update);
    return out;
}

Json cmd_delete_many(const Schema& schema, Json filter) {
    Json out = base(schema, fmt::kDeleteMany);
    out[fmt::kFilter] = std::move(filter);
    return out;
}

Json cmd_find_one_and_update(const Schema& schema, Json filter, Json update, Json options) {
    Json out = base(schema, fmt::kFindOneAndUpdate);
    out[fmt::kFilter] = std::move(filter);
    out[fmt::kUpdate] = std::move(update);
    out[fmt::kOptions] = std::move(options);
    return out;
}

void apply_route_override(Json& plan, const Json& route_override) {
    if (!route_override.is_object() || route_override.empty()) return;
    Route route;
    const auto source = json::string_member(route_override, fmt::kSource);
    if (source && !source->empty()) route.source = source;
    route.ns = json::member(route_override, fmt::kNamespace);
    if (!route.source && !route.ns) return;
    override_value(plan, route);
}

double to_number(const Json* value) {
    if (!value) return 0;
    switch (value->type()) {
        case Json::value_t::boolean: return value->get<bool>() ? 1 : 0;
        case Json::value_t::number_unsigned: return static_cast<double>(value->get<std::uint64_t>());
        case Json::value_t::number_integer: return static_cast<double>(value->get<std::int64_t>());
        case Json::value_t::number_float: {
            const double d = value->get<double>();
            return std::isnan(d) ? 0 : std::trunc(d);
        }
        case Json::value_t::string: return string_to_number(value->str());
        default: return 0;
    }
}

}  // namespace kelvara::command::cmd
