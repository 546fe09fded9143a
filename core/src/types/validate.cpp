// Condition and pipeline validation.
//
// Every host-supplied condition and finished pipeline passes through here
// before it becomes a command. validate_condition walks the whole value
// (denied operators hide at any depth). Members are visited in the object's
// key order, so the first error reported is stable.
#include "types/validate.hpp"

#include "error/core_error.hpp"
#include "format/pipeline.hpp"

#include <array>
#include <string>

namespace kelvara::types {

namespace {

constexpr std::array<std::string_view, 3> kLogicalGroups = {format::kAnd, format::kOr, format::kNor};
// Operators that run code on the database server.
constexpr std::array<std::string_view, 3> kDeniedOperators = {"$where", "$function", "$accumulator"};
// Stages with write side effects.
constexpr std::array<std::string_view, 2> kWriteStages = {format::kOut, format::kMerge};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view key) {
    for (std::string_view n : names)
        if (n == key) return true;
    return false;
}

}  // namespace

bool is_logical_group(std::string_view key) { return one_of(kLogicalGroups, key); }

void validate_condition(const Json& condition) {
    if (condition.is_array()) {
        for (const Json& element : condition) validate_condition(element);
        return;
    }
    if (!condition.is_object()) return;
    for (const auto& [key, value] : condition.get_ref<const JsonObject&>()) {
        // Anything but an array would reach the database as a malformed
        // group, or be read by a translator as something else.
        if (is_logical_group(key) && !value.is_array()) throw CoreError(key + " 需要数组");
        if (is_logical_group(key) && value.is_array() && value.empty())
            throw CoreError(key + " 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）");
        if (one_of(kDeniedOperators, key))
            throw CoreError("条件包含被拒绝的操作符 " + key + "（服务端执行类，命中拒绝名单）：请改用结构化条件");
        validate_condition(value);
    }
}

void validate_pipeline_stages(const JsonArray& stages) {
    for (const Json& stage : stages) {
        if (stage.is_array()) {
            for (const Json& element : stage) validate_condition(element);
        } else if (stage.is_object()) {
            for (const auto& [key, value] : stage.get_ref<const JsonObject&>()) {
                if (one_of(kWriteStages, key))
                    throw CoreError("聚合阶段 " + key + "（写副作用）被拒绝：不允许在查询/聚合中写落盘");
                validate_condition(value);
            }
        }
    }
}

}  // namespace kelvara::types
