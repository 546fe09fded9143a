// The command vocabulary: command kinds, the members of a command and of a
// query plan, the placeholders the host substitutes and the marker
// parameters the planners inject.
//
// The planners write these names, the SQL translator and the host read them
// back; all of them take the names from here.
#pragma once

#include <string_view>

namespace kelvara::format {

// Command kinds.
inline constexpr std::string_view kFind = "find";
inline constexpr std::string_view kFindOne = "findOne";
inline constexpr std::string_view kAggregate = "aggregate";
inline constexpr std::string_view kCountDocuments = "countDocuments";
inline constexpr std::string_view kInsertOne = "insertOne";
inline constexpr std::string_view kInsertMany = "insertMany";
inline constexpr std::string_view kUpdateMany = "updateMany";
inline constexpr std::string_view kDeleteMany = "deleteMany";
inline constexpr std::string_view kFindOneAndUpdate = "findOneAndUpdate";

// Members every command carries.
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kCollection = "collection";
inline constexpr std::string_view kSource = "source";
inline constexpr std::string_view kNamespace = "namespace";

// Members of particular kinds ("pipeline" is format::kPipeline).
inline constexpr std::string_view kFilter = "filter";
inline constexpr std::string_view kProjection = "projection";
inline constexpr std::string_view kDoc = "doc";
inline constexpr std::string_view kDocs = "docs";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kOptions = "options";

// Members of an envelope that hold a command, or a list of steps each
// holding one under "command".
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kNeedsProbe = "needsProbe";
inline constexpr std::string_view kFindCommand = "findCommand";
inline constexpr std::string_view kDeleteCommand = "deleteCommand";
inline constexpr std::string_view kPreCommand = "preCommand";
inline constexpr std::string_view kSteps = "steps";

// Members of a query plan and a paged plan.
inline constexpr std::string_view kCommands = "commands";
inline constexpr std::string_view kMode = "mode";
inline constexpr std::string_view kPostprocess = "postprocess";
inline constexpr std::string_view kPlanSort = "sort";
inline constexpr std::string_view kCountCommand = "countCommand";
inline constexpr std::string_view kPage = "page";
inline constexpr std::string_view kPageSize = "pageSize";
inline constexpr std::string_view kHasMore = "hasMore";

// Members of the "postprocess" object.
inline constexpr std::string_view kAst = "ast";
inline constexpr std::string_view kInject = "inject";

// Query modes.
inline constexpr std::string_view kModeFind = "find";
inline constexpr std::string_view kModeTwoPhase = "two_phase";
inline constexpr std::string_view kModeAggregate = "aggregate";

// Placeholders the host substitutes before running a command.
inline constexpr std::string_view kPhase1Ids = "{{phase1.ids}}";
inline constexpr std::string_view kRelPredIds = "__REL_PRED_IDS__";

// Marker parameters planners inject into a query's params.
inline constexpr std::string_view kOwnerParam = "__core_owner__";
inline constexpr std::string_view kOneLimitParam = "__core_one_limit__";
inline constexpr std::string_view kPageSkipParam = "__core_page_skip__";
inline constexpr std::string_view kPageLimitParam = "__core_page_limit__";

// The member holding a document's id, and the creator's user id.
inline constexpr std::string_view kId = "_id";
inline constexpr std::string_view kCreatedBy = "createdBy";

}  // namespace kelvara::format
