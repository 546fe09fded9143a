// Aggregate translation: the stage scan, then one SELECT assembled in text
// order (joins, computed-aggregate joins, WHERE, ORDER BY, LIMIT/OFFSET), so
// that one placeholder counter numbers the values in the order they are bound.
//
// Choices that keep the SQL answer equal to the document database's:
// - every joined table contributes its "_id" and its present marker, so
//   children are merged by id at every depth and a stored null of a child
//   is told from an absent field;
// - joined "object"/"array" fields are selected and decoded like root ones;
// - children are ordered by their lookup's sort (or window position) after
//   the root's own order, because row order is the order restore_rows keeps;
// - paging the root over a to-many join would page joined rows rather than
//   documents, and a join on an array-valued local field would compare JSON
//   text with an id: both are refused rather than answered wrongly.
#include "dialect/select/aggregate.hpp"

#include "dialect/aggregate_sql.hpp"
#include "dialect/column_ref.hpp"
#include "dialect/filter.hpp"
#include "dialect/select/find.hpp"
#include "dialect/select/group_agg.hpp"
#include "dialect/select/lookup_join.hpp"
#include "dialect/select/rel_pred.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "format/pipeline.hpp"

#include <algorithm>

namespace kelvara::dialect::select::aggregate {

namespace {

using lookup_join::ComputeAgg;
using lookup_join::Join;
using lookup_join::resolve_compute_agg;

constexpr std::string_view kPresent = "__present";
constexpr std::string_view kRowNumber = "__rn";
constexpr std::string_view kFk = "fk";
constexpr std::string_view kValue = "v";
// Identifiers PostgreSQL keeps whole; longer column aliases are replaced by
// short generated ones so that no row key is truncated away.
constexpr std::size_t kMaxAlias = 63;

struct SortItem {
    std::string key;
    bool descending = false;
};

// What the stage scan gathers.
struct Scan {
    std::vector<const Json*> matches;
    std::vector<SortItem> sorts;
    std::int64_t skip = 0;
    std::optional<std::int64_t> limit;
    std::optional<std::vector<std::string>> fields;
    std::vector<Join> joins;
    std::vector<ComputeAgg> computes;
    std::vector<rel_pred::SqlRelPredicate> preds;
};

const JsonString* first_key(const Json& stage) {
    if (!stage.is_object() || stage.empty()) return nullptr;
    return &stage.get_ref<const JsonObject&>().begin()->first;
}

bool is_negative_int(const Json& v) {
    return v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
}

// The column a child sort key orders by: a scalar column of the target that
// is not a relation, nor a path through one (those are sorted after the
// nested joins in the document database, which a window cannot follow).
std::optional<std::string> child_sort_column(const schema::Schema& target, const std::string& key) {
    const std::string head = key.substr(0, key.find('.'));
    if (target.relation(head) != nullptr) return std::nullopt;
    return scalar_column(target, key);
}

bool is_json_field(const schema::Schema& schema, std::string_view name) {
    const schema::FieldDef* f = schema.field(name);
    return f != nullptr && (f->type == "array" || f->type == "object");
}

// The stage a stage object is, by the first of the known keys it holds.
std::string_view stage_kind(const Json& stage) {
    static constexpr std::string_view kOrder[] = {format::kGroup,  format::kMatch,   format::kLookup,
                                                  format::kSort,   format::kSkip,    format::kLimit,
                                                  format::kProject, format::kFacet,  "$replaceRoot",
                                                  format::kUnwind, format::kAddFields};
    if (stage.is_object())
        for (std::string_view k : kOrder)
            if (json::member(stage, k) != nullptr) return k;
    return {};
}

[[noreturn]] void refuse_stage(const Json& stage) {
    const JsonString* k = first_key(stage);
    throw CoreError("SQL 后端暂不支持的聚合阶段 " + (k ? *k : std::string("?")) + "：拒绝静默忽略后返回未聚合的原始行");
}

Scan scan(const Dialect& d, const schema::Schema& schema, const Json& stages, const schema::Registry& registry,
          std::vector<std::string>& warnings) {
    Scan s;
    if (!stages.is_array()) return s;
    for (const Json& stage : stages.get_ref<const JsonArray&>()) {
        const std::string_view kind = stage_kind(stage);
        if (kind.empty()) refuse_stage(stage);
        const Json& v = *json::member(stage, kind);
        if (kind == format::kMatch) {
            s.matches.push_back(&v);
        } else if (kind == format::kLookup) {
            if (rel_pred::is_pred_lookup(v)) {
                s.preds.push_back(rel_pred::parse(d, v, schema, registry));
                continue;
            }
            if (auto agg = resolve_compute_agg(schema, v)) {
                s.computes.push_back(std::move(*agg));
                continue;
            }
            lookup_join::collect_lookup(schema, registry, v, std::nullopt, {}, {}, s.joins, warnings);
        } else if (kind == format::kSort) {
            if (v.is_object())
                for (const auto& [key, dir] : v.get_ref<const JsonObject&>().in_given_order())
                    s.sorts.push_back({key, is_negative_int(dir)});
        } else if (kind == format::kSkip) {
            s.skip = lookup_join::int_arg(v).value_or(0);
        } else if (kind == format::kLimit) {
            s.limit = lookup_join::int_arg(v);
        } else if (kind == format::kProject) {
            s.fields = find::projection_fields(schema, &v);
        } else if (kind == format::kFacet || kind == "$replaceRoot") {
            throw CoreError("SQL 后端暂不支持的聚合阶段 " + std::string(kind));
        } else if (kind == format::kUnwind) {
            const auto p = json::string_member(v, format::kPath);
            std::string path = p ? *p : std::string();
            const std::string rel = path.starts_with('$') ? path.substr(1) : path;
            const bool ok = v.is_object() && p != nullptr && std::any_of(s.joins.begin(), s.joins.end(), [&](const Join& j) {
                                return j.path.size() == 1 && j.one && j.rel == rel;
                            });
            if (!ok) throw CoreError("SQL 后端不支持的 $unwind 路径 " + path + "（非 one 关系 $lookup 产物）");
        } else if (kind == format::kAddFields) {
            bool ok = v.is_object() && !v.empty();
            if (ok)
                for (const auto& [key, _] : v.get_ref<const JsonObject&>())
                    ok = ok && std::any_of(s.computes.begin(), s.computes.end(),
                                           [&](const ComputeAgg& c) { return c.name == key; });
            if (!ok) throw CoreError("SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行");
        }
    }
    return s;
}

// Builds the statement text part by part, binding values as it goes.
class Builder {
public:
    Builder(const Dialect& d, const schema::Schema& schema, const schema::Registry& registry,
            std::vector<std::string>& warnings)
        : d_(d), schema_(schema), registry_(registry), warnings_(warnings) {}

    SqlStmt build(const std::string& table, Scan& s, JsonArray& unsupported) {
        refuse_root_paging_over_many(s);
        select_root_fields(s);
        std::vector<std::string> child_order;
        for (std::size_t n = 0; n < s.joins.size(); ++n) add_join(s.joins, n, child_order);
        for (std::size_t m = 0; m < s.computes.size(); ++m) add_compute(s.computes[m], m, projects_whole(s.fields, s.computes[m].name));
        if (std::none_of(shape_.columns.begin(), shape_.columns.end(),
                         [](const RowCol& c) { return c.alias == kPresent; }))
            item("t.__present AS __present");
        shape_.present = std::string(kPresent);

        std::vector<std::string> where;
        rel_pred::PredResolver resolver(d_, schema_, registry_, std::move(s.preds));
        for (const Json* m : s.matches) {
            Ctx ctx = context("t", col_fn(schema_));
            ctx.resolver = &resolver;
            WhereClause w = ctx.root(*m);
            counter_ = ctx.counter;
            if (w.empty()) continue;
            where.push_back(std::move(w.sql));
            append(w.params);
        }

        std::vector<std::string> order = root_order(s, unsupported);
        if (!child_order.empty()) {
            // Keeps each document's rows together and in child order.
            order.push_back(id_order("t"));
            order.insert(order.end(), child_order.begin(), child_order.end());
        }

        std::string text = "SELECT " + items_ + " FROM " + table + " t" + from_;
        if (!where.empty()) {
            text += " WHERE ";
            for (std::size_t i = 0; i < where.size(); ++i) text += (i ? " AND " : "") + where[i];
        }
        if (!order.empty()) {
            text += " ORDER BY ";
            for (std::size_t i = 0; i < order.size(); ++i) text += (i ? ", " : "") + order[i];
        }
        text += limit_offset_sql(d_, s.limit, s.skip, counter_, params_);

        SqlStmt stmt;
        stmt.text = std::move(text);
        stmt.params = std::move(params_);
        stmt.row_shape = std::move(shape_);
        return stmt;
    }

private:
    Ctx context(std::string alias, ColumnLookup columns) {
        Ctx ctx{d_, std::move(alias), std::move(columns)};
        ctx.counter = counter_;
        ctx.warnings = &warnings_;
        return ctx;
    }

    // Ids and row numbers are never null where their order matters (a null
    // child id is the single row of a childless parent), so they carry no
    // nulls clause, which lets PostgreSQL reuse the order of a merge join.
    std::string id_order(std::string_view alias) const {
        return std::string(alias) + "." + quote_ident(d_, format::kId) + " ASC";
    }

    void append(JsonArray& values) {
        for (auto& v : values) params_.push_back(std::move(v));
    }

    void item(std::string text) {
        if (!items_.empty()) items_ += ", ";
        items_ += std::move(text);
    }

    std::string alias_for(std::string wanted, std::size_t join, std::size_t i) const {
        if (wanted.size() <= kMaxAlias) return wanted;
        return "r" + std::to_string(join) + "_c" + std::to_string(i);
    }

    static bool to_many_anywhere(const Join& j) {
        return std::find(j.ones.begin(), j.ones.end(), false) != j.ones.end();
    }

    void refuse_root_paging_over_many(const Scan& s) const {
        if (s.skip <= 0 && !s.limit) return;
        for (const Join& j : s.joins)
            if (to_many_anywhere(j))
                throw CoreError("$lookup 关系 " + j.as +
                                " 是一对多 JOIN，根层 $skip/$limit 会按连接后的行而非文档分页——拒绝静默返回错误的页");
    }

    void select_root_fields(const Scan& s) {
        item("t." + quote_ident(d_, format::kId) + " AS " + quote_ident(d_, format::kId));
        shape_.columns.push_back(RowCol::scalar(std::string(format::kId), {std::string(format::kId)}));
        std::vector<std::string> fields;
        if (s.fields) {
            fields = *s.fields;
        } else {
            for (const auto& [name, _] : schema_.fields) fields.push_back(name);
        }
        for (const std::string& name : fields) {
            if (name == format::kId) continue;  // already the first column
            if (schema_.relation(name) != nullptr || schema_.compute(name) != nullptr) continue;
            if (std::any_of(s.computes.begin(), s.computes.end(), [&](const ComputeAgg& c) { return c.name == name; }))
                continue;
            find::append_field(d_, schema_, name, items_, shape_);
        }
    }

    // The ON side of a join: the parent's local field, which must be a plain
    // column (an array of ids would compare as JSON text).
    std::string parent_column(const schema::Schema& parent, std::string_view parent_alias, const std::string& local,
                              const std::string& what) const {
        if (is_json_field(parent, local))
            throw CoreError(what + " 的本地字段 " + local +
                            " 是 object/array（JSON 列），SQL JOIN 无法按其元素匹配——拒绝静默返回错误的结果");
        return std::string(parent_alias) + "." + quote_ident(d_, local);
    }

    // A child sort key through a to-one relation the child joins itself
    // ("author.name"): that join's column is in the same SELECT.
    std::optional<std::string> nested_sort_column(const std::vector<Join>& joins, std::size_t n,
                                                  const schema::Schema& target, const std::string& key) const {
        const std::size_t dot = key.find('.');
        if (dot == std::string::npos || target.relation(key.substr(0, dot)) == nullptr) return std::nullopt;
        for (std::size_t k = n + 1; k < joins.size(); ++k) {
            const Join& nested = joins[k];
            if (nested.parent != n || nested.rel != key.substr(0, dot) || !nested.one) continue;
            const schema::Schema* nt = registry_.find(nested.target);
            const auto col = nt ? child_sort_column(*nt, key.substr(dot + 1)) : std::nullopt;
            if (col) return "r" + std::to_string(k) + "." + quote_ident(d_, *col);
        }
        return std::nullopt;
    }

    void add_join(std::vector<Join>& joins, std::size_t n, std::vector<std::string>& child_order) {
        const Join& j = joins[n];
        const schema::Schema* target = registry_.find(j.target);
        if (target == nullptr) {
            try {
                registry_.get(j.target);
            } catch (const CoreError& e) {
                warnings_.push_back("$lookup 关系 " + j.as + " 目标不可定位，跳过 JOIN: " + e.message());
            }
            return;
        }
        const std::string alias = "r" + std::to_string(n);
        const std::string parent_alias = j.parent ? "r" + std::to_string(*j.parent) : std::string("t");
        const schema::Schema* parent_schema = j.parent ? registry_.find(joins[*j.parent].target) : &schema_;
        const std::string target_table = table_of(*target);
        const bool windowed = j.windowed();
        // A local field declared "array" holds ids: a child joins when one
        // element equals its foreign field. A window partitions by the
        // foreign field, which cannot page such children per parent.
        const schema::FieldDef* local = parent_schema->field(j.local_field);
        if (local != nullptr && local->type == "array" && windowed)
            throw CoreError("$lookup 关系 " + j.as + " 的本地字段 " + j.local_field +
                            " 是数组：按父文档分页（$skip/$limit）的关系无法按数组元素分区——拒绝静默返回错误的结果");
        const std::string child_key = alias + "." + quote_ident(d_, j.foreign_field);
        const std::string on_parent =
            local != nullptr && local->type == "array"
                ? filter::json_field::array_holds_column(d_, parent_alias + "." + quote_ident(d_, j.local_field),
                                                         child_key, field_column_ref(*target, j.foreign_field).scalar,
                                                         "__j" + std::to_string(n))
                : child_key + " = " + parent_column(*parent_schema, parent_alias, j.local_field, "$lookup 关系 " + j.as);

        WhereClause cond;
        if (j.condition) {
            Ctx ctx = context(windowed ? "c" : alias, col_fn(*target));
            cond = ctx.root(*j.condition);
            counter_ = ctx.counter;
            append(cond.params);
        }

        std::string source;
        if (!windowed) {
            source = target_table;
        } else {
            std::string order;
            if (j.sort && j.sort->is_object())
                for (const auto& [key, dir] : j.sort->get_ref<const JsonObject&>().in_given_order()) {
                    const auto col = child_sort_column(*target, key);
                    if (!col)
                        throw CoreError("$lookup 关系 " + j.as + " 的子 $sort 字段 " + key +
                                        " 无法映射到本层标量列，窗口函数下推不支持");
                    order += (order.empty() ? "" : ", ") + order_item(d_, "c." + quote_ident(d_, *col), is_negative_int(dir));
                }
            // The id breaks ties, so equal sort keys page the same way every time.
            order += (order.empty() ? "" : ", ") + id_order("c");
            std::string inner = "SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c." + quote_ident(d_, j.foreign_field) +
                                " ORDER BY " + order + ") AS " + quote_ident(d_, kRowNumber) + " FROM " + target_table +
                                " c";
            if (!cond.empty()) inner += " WHERE " + cond.sql;
            std::vector<std::string> bounds;
            const std::int64_t skip = j.skip.value_or(0);
            if (skip > 0) bounds.push_back("w." + quote_ident(d_, kRowNumber) + " > " + std::to_string(skip));
            if (j.limit)
                bounds.push_back("w." + quote_ident(d_, kRowNumber) + " <= " + std::to_string(skip + *j.limit));
            if (bounds.empty()) {
                source = "(" + inner + ")";
            } else {
                source = "(SELECT * FROM (" + inner + ") w WHERE " + bounds[0];
                for (std::size_t i = 1; i < bounds.size(); ++i) source += " AND " + bounds[i];
                source += ")";
            }
            child_order.push_back(alias + "." + quote_ident(d_, kRowNumber) + " ASC");
        }
        from_ += " LEFT JOIN " + source + " " + alias + " ON " + on_parent;
        if (!windowed && !cond.empty()) from_ += " AND " + cond.sql;
        if (!windowed && j.sort && j.sort->is_object())
            for (const auto& [key, dir] : j.sort->get_ref<const JsonObject&>().in_given_order()) {
                std::optional<std::string> expr;
                if (const auto col = child_sort_column(*target, key)) expr = alias + "." + quote_ident(d_, *col);
                else expr = nested_sort_column(joins, n, *target, key);
                if (!expr)
                    throw CoreError("$lookup 关系 " + j.as + " 的子 $sort 字段 " + key + " 无法映射到本层标量列");
                child_order.push_back(order_item(d_, *expr, is_negative_int(dir)));
            }
        // Equal sort keys (or none) keep the children in id order.
        if (!windowed) child_order.push_back(id_order(alias));

        // The child's id first (children merge by it), its declared fields,
        // then its present marker.
        std::size_t i = 0;
        auto column = [&](const std::string& field, RowCol c) {
            c.alias = alias_for(j.as + "_" + std::to_string(n) + "_" + field, n, i++);
            item(alias + "." + quote_ident(d_, field) + " AS " + quote_ident(d_, c.alias));
            c.path = j.path;
            c.path.push_back(field);
            c.is_array = true;
            c.one = j.ones.front();
            c.ones = j.ones;
            shape_.columns.push_back(std::move(c));
        };
        if (target->field(format::kId) == nullptr) column(std::string(format::kId), RowCol{});
        // Only what the lookup projects leaves the database (whole JSON
        // columns for projected paths inside them); finalisation trims the
        // documents to the selection either way.
        const std::vector<std::string> projected =
            j.project ? find::projection_fields(*target, &*j.project) : std::vector<std::string>{};
        auto wanted = [&](const std::string& field) {
            if (projected.empty() || field == format::kId) return true;
            return std::any_of(projected.begin(), projected.end(), [&](const std::string& p) {
                return p == field || (p.size() > field.size() && p.starts_with(field) && p[field.size()] == '.');
            });
        };
        for (const auto& [field, def] : target->fields) {
            if (!wanted(field)) continue;
            RowCol c;
            c.bool_ = field_is_bool(*target, field);
            c.json = def.type == "array" || def.type == "object";
            column(field, std::move(c));
        }
        for (std::size_t m = 0; m < j.computes.size(); ++m) {
            const ComputeAgg& c = j.computes[m];
            std::string value = join_compute(c, *target, alias, alias + compute_alias(m));
            // A parent without children has no child row to carry a value.
            if (c.op == schema::AggOp::Count)
                value = "CASE WHEN " + alias + "." + quote_ident(d_, format::kId) + " IS NULL THEN NULL ELSE " + value + " END";
            if (!projected.empty() && std::find(projected.begin(), projected.end(), c.name) == projected.end())
                continue;
            RowCol col;
            col.always = true;
            col.alias = alias_for(j.as + "_" + std::to_string(n) + "_" + c.name, n, i++);
            item(value + " AS " + quote_ident(d_, col.alias));
            col.path = j.path;
            col.path.push_back(c.name);
            col.is_array = true;
            col.one = j.ones.front();
            col.ones = j.ones;
            shape_.columns.push_back(std::move(col));
        }
        RowCol marker;
        marker.marker = true;
        marker.alias = alias_for(j.as + "_" + std::to_string(n) + "_" + std::string(kPresent), n, i++);
        item(alias + ".__present AS " + quote_ident(d_, marker.alias));
        marker.path = j.path;
        marker.path.push_back(std::string(kPresent));
        marker.is_array = true;
        marker.one = j.ones.front();
        marker.ones = j.ones;
        shape_.columns.push_back(std::move(marker));
    }

    // One aggregate compute: a LEFT JOIN over a subquery grouped by the
    // related rows' key, on the rows of `parent` (the root "t" or a join).
    // Returns the SQL of its value.
    std::string join_compute(const ComputeAgg& c, const schema::Schema& parent, const std::string& parent_alias,
                             const std::string& alias) {
        const schema::Schema* target = registry_.find(c.target);
        if (target == nullptr) {
            try {
                registry_.get(c.target);
            } catch (const CoreError& e) {
                throw CoreError("计算列 \"" + c.name + "\" 的聚合关系 \"" + c.rel + "\" 目标不可定位: " + e.message());
            }
        }
        const std::string on_parent = parent_column(parent, parent_alias, c.local_field, "计算列 \"" + c.name + "\"");
        WhereClause cond;
        if (c.condition) {
            Ctx ctx = context("c", col_fn(*target));
            cond = ctx.root(*c.condition);
            counter_ = ctx.counter;
            append(cond.params);
        }
        const std::string_view op = schema::agg_op_name(c.op);
        std::string expr;
        if (c.op == schema::AggOp::Count) {
            expr = "COUNT(*)";
        } else {
            if (c.field.empty()) throw CoreError("计算列 \"" + c.name + "\" 的 " + std::string(op) + " 必须引用关系字段");
            const auto col = scalar_column(*target, c.field);
            if (!col)
                throw CoreError("计算列 \"" + c.name + "\" 的聚合字段 " + c.field + " 无法映射到关系 " + c.rel +
                                " 的标量列");
            const std::string ref = "c." + quote_ident(d_, *col);
            const AggFn fn = c.op == schema::AggOp::Sum ? AggFn::Sum
                             : c.op == schema::AggOp::Min ? AggFn::Min
                             : c.op == schema::AggOp::Max ? AggFn::Max
                                                          : AggFn::Avg;
            expr = aggregate_sql(d_, fn, ref, *target, c.field);
        }
        std::string sub = "SELECT c." + quote_ident(d_, c.foreign_field) + " AS " + quote_ident(d_, kFk) + ", " + expr +
                          " AS " + quote_ident(d_, kValue) + " FROM " + table_of(*target) + " c";
        if (!cond.empty()) sub += " WHERE " + cond.sql;
        sub += " GROUP BY c." + quote_ident(d_, c.foreign_field);
        from_ += " LEFT JOIN (" + sub + ") " + alias + " ON " + alias + "." + quote_ident(d_, kFk) + " = " + on_parent;
        const std::string value = alias + "." + quote_ident(d_, kValue);
        // A count over no rows is 0; the other aggregates are null there, as
        // the pipeline's own "$cond" makes them.
        return c.op == schema::AggOp::Count ? "COALESCE(" + value + ", 0)" : value;
    }

    // Whether a projection (none: everything) keeps `name` whole. A path
    // below an aggregate names nothing in a number, so the document
    // database's projection drops the value: so does the row shape.
    static bool projects_whole(const std::optional<std::vector<std::string>>& fields, const std::string& name) {
        return !fields || std::find(fields->begin(), fields->end(), name) != fields->end();
    }

    void add_compute(const ComputeAgg& c, std::size_t m, bool output) {
        const std::string value = join_compute(c, schema_, "t", compute_alias(m));
        if (!output) return;
        item(value + " AS " + quote_ident(d_, c.name));
        RowCol col = RowCol::scalar(c.name, {c.name});
        col.always = true;
        shape_.columns.push_back(std::move(col));
    }

    static std::string compute_alias(std::size_t m) { return "a" + std::to_string(m); }

    std::vector<std::string> root_order(const Scan& s, JsonArray& unsupported) {
        std::vector<std::string> out;
        for (const SortItem& item : s.sorts) {
            std::optional<std::string> expr = sort_expr(s, item.key, item.descending);
            if (expr) {
                out.push_back(order_item(d_, *expr, item.descending));
                continue;
            }
            warnings_.push_back("$sort 字段 " + item.key +
                                " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序");
            Json entry = Json::object();
            entry["code"] = "sortField";
            entry["field"] = item.key;
            entry["reason"] = "$sort 字段无法映射到有效列，需 Host 侧兜底排序";
            unsupported.push_back(std::move(entry));
        }
        return out;
    }

    // A key through a to-many join orders each document by the least (or,
    // descending, the greatest) of its children's values, as the document
    // database orders by an array; a window keeps every joined row, so the
    // children stay in their own order.
    std::optional<std::string> sort_expr(const Scan& s, const std::string& key, bool descending) const {
        // An aggregate compute orders by its joined value, the value the
        // document carries.
        for (std::size_t m = 0; m < s.computes.size(); ++m)
            if (s.computes[m].name == key) {
                const std::string value = compute_alias(m) + "." + quote_ident(d_, kValue);
                return s.computes[m].op == schema::AggOp::Count ? "COALESCE(" + value + ", 0)" : value;
            }
        const std::size_t dot = key.find('.');
        if (dot != std::string::npos) {
            const std::string head = key.substr(0, dot);
            for (std::size_t n = 0; n < s.joins.size(); ++n) {
                const Join& j = s.joins[n];
                if (j.parent || j.rel != head) continue;
                const schema::Schema* target = registry_.find(j.target);
                if (target == nullptr) return std::nullopt;
                const auto col = scalar_column(*target, key.substr(dot + 1));
                if (!col) return std::nullopt;
                const std::string column = "r" + std::to_string(n) + "." + quote_ident(d_, *col);
                if (j.one) return column;
                return std::string(descending ? "MAX(" : "MIN(") + column + ") OVER (PARTITION BY t." +
                       quote_ident(d_, format::kId) + ")";
            }
            const ColumnRef ref = field_column_ref(schema_, key);
            if (ref.kind != ColumnRef::Kind::JsonPath) return std::nullopt;
            return json_extract_scalar(d_, "t." + quote_ident(d_, ref.name), ref.segments);
        }
        if (schema_.relation(key) != nullptr) return std::nullopt;
        const ColumnRef ref = field_column_ref(schema_, key);
        if (ref.kind != ColumnRef::Kind::Plain) return std::nullopt;
        return "t." + quote_ident(d_, ref.name);
    }

    std::string table_of(const schema::Schema& target) const {
        return qualified_table(d_, target.namespace_ ? &*target.namespace_ : nullptr, target.collection);
    }

    const Dialect& d_;
    const schema::Schema& schema_;
    const schema::Registry& registry_;
    std::vector<std::string>& warnings_;
    std::size_t counter_ = 0;
    JsonArray params_;
    std::string items_;
    std::string from_;
    RowShape shape_;
};

}  // namespace

std::string limit_offset_sql(const Dialect& d, std::optional<std::int64_t> limit, std::int64_t skip,
                             std::size_t& counter, JsonArray& params) {
    Ctx ctx{d, "", ColumnLookup{}};
    ctx.counter = counter;
    std::string out;
    if (limit) {
        out = " LIMIT " + ctx.bind(json::integer(*limit), params);
        if (skip > 0) out += " OFFSET " + ctx.bind(json::integer(skip), params);
    } else if (skip > 0) {
        if (!d.offset_only_limit.empty()) out = " LIMIT " + std::string(d.offset_only_limit);
        out += " OFFSET " + ctx.bind(json::integer(skip), params);
    }
    counter = ctx.counter;
    return out;
}

std::vector<SqlStmt> translate_aggregate(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                         const Json& stages, const schema::Registry& registry,
                                         std::vector<std::string>& warnings, JsonArray& unsupported) {
    std::vector<SqlStmt> out;
    if (group_agg::is_grouped(stages)) {
        out.push_back(group_agg::translate(d, schema, table, stages, registry, warnings));
        return out;
    }
    Scan s = scan(d, schema, stages, registry, warnings);
    Builder b(d, schema, registry, warnings);
    out.push_back(b.build(table, s, unsupported));
    return out;
}

}  // namespace kelvara::dialect::select::aggregate
