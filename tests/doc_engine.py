"""The host side of the document-database protocol, over an in-process engine.

`DocEngine` runs what the planner returns on mongomock-ng: a find, an
aggregate, or a two-phase pair (run phase 1, substitute its ids for the
placeholder, run phase 2, restore the first phase's order). The planner's
commands are run exactly as returned; only the emulator is mended below.

Known faults of mongomock-ng, patched here and nowhere else:
- Let variables of a "$lookup" are lost when "$expr" sits inside a
  query-level "$and"/"$or"/"$nor": the emulator evaluates the logical group's
  members without the variables, so every join under an "$and" (the shape
  of a lookup "$match" with a condition or a row restriction) matches nothing.
  The patch evaluates logical groups itself and passes the variables on.
- "$group" over no documents yields one group (sums 0); the server yields
  none, which is what the single-group and relation-predicate stages rely on.
- A "$lookup" inside a lookup's sub-pipeline gets its input as a generator,
  iterates it to join, then returns the exhausted generator: every document
  is lost. The patch hands it a list.
- A computed "$project" member with a dotted name ("customer.region":
  "$_id") is stored under that literal name instead of as a nested path.
- An upsert that inserts takes only the filter's top-level equalities into
  the new document, where MongoDB also takes those inside "$and" (and a
  one-element "$or"): a filter {"$and": [{"_id": x}, …]} would insert under a
  fresh id instead of failing on the taken x. `_upsert` inserts as MongoDB
  does.
- A dotted path through a parent that is null or a scalar ({"o.p": null}
  where o is null or 5) yields no value at all, so nothing about it holds;
  on MongoDB the field is missing there: null and "$exists": false match,
  "$ne": null does not.
- Equality takes 1 for true and 0 for false (Python's own equality), in
  "$eq", "$ne", "$in" and "$nin"; MongoDB never equates a number with a
  boolean.
- "$gte"/"$lte" null skip documents without the field; on MongoDB they
  match what null equality matches.
- "$eq" and "$ne" with an array value compare the whole array only; on
  MongoDB the value also equals an element of the array ({"a": {"$eq": [1]}}
  matches [[1], 2]), as the bare value already does in the emulator.
- "$all" with no items matches every document; on MongoDB it matches none.
"""

import copy
import numbers
from collections.abc import Mapping

import mongomock_ng
from bson import ObjectId
from mongomock_ng import aggregate, filtering
from mongomock_ng.collection import ReturnDocument
from pymongo.errors import DuplicateKeyError
from sentinels import NOTHING

import kelvara_py
from kelvara_py._connections import DocumentConnection

_LOGICAL = {"$and": all, "$or": any, "$nor": lambda results: not any(results)}
_original_apply = filtering._Filterer.apply


def _apply_with_vars(self, search_filter, document, user_vars=None):
    if not user_vars or not isinstance(search_filter, Mapping) or not any(k in _LOGICAL for k in search_filter):
        return _original_apply(self, search_filter, document, user_vars)
    for key, search in search_filter.items():
        if key in _LOGICAL:
            if not _LOGICAL[key](_apply_with_vars(self, q, document, user_vars) for q in search):
                return False
        elif not _original_apply(self, {key: search}, document, user_vars):
            return False
    return True


filtering._Filterer.apply = _apply_with_vars

_original_group = aggregate._handle_group_stage
_original_project = aggregate._handle_project_stage
_original_lookup = aggregate._handle_lookup_stage


def _lookup_listed(in_collection, database, options, user_vars):
    return _original_lookup(list(in_collection), database, options, user_vars)


def _group_nothing(in_collection, database, options, user_vars):
    if not in_collection:
        return []
    return _original_group(in_collection, database, options, user_vars)


def _project_paths(in_collection, database, options, user_vars):
    out = _original_project(in_collection, database, options, user_vars)
    dotted = [k for k, v in options.items() if "." in k and not isinstance(v, (bool, int))]
    for doc in out if dotted else ():
        for key in dotted:
            if key in doc:
                value = doc.pop(key)
                *heads, last = key.split(".")
                node = doc
                for head in heads:
                    node = node.setdefault(head, {})
                node[last] = value
    return out


_original_candidates = filtering.iter_key_candidates
_original_eq = filtering.operator_eq


def _candidates_through_scalars(key, doc):
    # Below a null or a scalar every path is missing.
    if key and (doc is None or isinstance(doc, (str, bytes, bool, int, float))):
        return [NOTHING]
    return _original_candidates(key, doc)


def _eq_by_kind(doc_val, search_val):
    if isinstance(doc_val, bool) != isinstance(search_val, bool) and all(
            isinstance(v, (bool, numbers.Number)) for v in (doc_val, search_val)):
        return False
    return _original_eq(doc_val, search_val)


filtering.iter_key_candidates = _candidates_through_scalars
filtering.operator_eq = _eq_by_kind
_ops = filtering._filterer_inst._operator_map
_ops["$eq"] = filtering._list_expand(_eq_by_kind)
_ops["$ne"] = filtering._list_expand(lambda dv, sv: not _eq_by_kind(dv, sv), negative=True)


def _eq_array_value(original):
    def func(doc_val, search_val):
        if isinstance(doc_val, (list, tuple)) and isinstance(search_val, (list, tuple)):
            return _eq_by_kind(doc_val, search_val) or any(_eq_by_kind(v, search_val) for v in doc_val)
        return original(doc_val, search_val)

    return func


_ops["$eq"] = _eq_array_value(_ops["$eq"])
_ops["$ne"] = (lambda eq, ne: lambda dv, sv: not eq(dv, sv) if isinstance(sv, (list, tuple)) else ne(dv, sv))(
    _ops["$eq"], _ops["$ne"])
_original_all = filtering._Filterer._all_op
filtering._Filterer._all_op = lambda self, doc_val, search_val: bool(search_val) and _original_all(
    self, doc_val, search_val)
for _op in ("$gte", "$lte"):
    _ops[_op] = (lambda original: lambda dv, sv: _ops["$eq"](dv, sv) if sv is None else original(dv, sv))(_ops[_op])

aggregate._PIPELINE_HANDLERS["$group"] = _group_nothing
aggregate._PIPELINE_HANDLERS["$project"] = _project_paths
aggregate._PIPELINE_HANDLERS["$lookup"] = _lookup_listed

PHASE1_IDS = "{{phase1.ids}}"


def _substitute(value, ids):
    if value == PHASE1_IDS:
        return ids
    if isinstance(value, dict):
        return {k: _substitute(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [_substitute(v, ids) for v in value]
    return value


def _upsert_seed(query):
    """The equality fields MongoDB copies from an upsert's filter into the
    document it inserts."""
    seed = {}
    for key, value in query.items():
        if key == "$and" or (key == "$or" and len(value) == 1):
            for part in value:
                seed.update(_upsert_seed(part))
        elif not key.startswith("$") and not (
            isinstance(value, Mapping) and any(str(k).startswith("$") for k in value)
        ):
            seed[key] = value
    return seed


def _upsert(coll, query, update, return_document):
    if coll.find_one(query) is not None:
        return coll.find_one_and_update(query, update, return_document=return_document)
    seed = _upsert_seed(query)
    if "_id" in seed and coll.find_one({"_id": seed["_id"]}) is not None:
        raise DuplicateKeyError(f"E11000 duplicate key error: _id {seed['_id']!r}")
    # Under its own id the new document matches nothing that exists.
    seed.setdefault("_id", (update.get("$setOnInsert") or {}).get("_id", ObjectId()))
    return coll.find_one_and_update(seed, update, upsert=True, return_document=return_document)


class DocEngine:
    def __init__(self, registry: kelvara_py.Registry):
        self.registry = registry
        self.db = mongomock_ng.MongoClient().db
        self.runner = DocumentConnection(self.db)

    def insert(self, collection, docs):
        self.db[collection].insert_many(copy.deepcopy(docs))

    def run_command(self, command):
        """What the command yields, run as the host library runs it, except
        for upserts, which the emulator needs mended (see _upsert)."""
        options = command.get("options") or {}
        if command["kind"] == "findOneAndUpdate" and options.get("upsert") is True:
            after = options.get("returnDocument", "after") == "after"
            return _upsert(self.db[command["collection"]], command["filter"], command["update"],
                           ReturnDocument.AFTER if after else ReturnDocument.BEFORE)
        return self.runner.run(command)

    def run_plan(self, plan):
        """The documents a query plan yields, as the host would fetch them."""
        commands = plan["commands"]
        if plan["mode"] != "two_phase":
            assert len(commands) == 1
            return self.run_command(commands[0])
        first, second = commands
        ids = [row["_id"] for row in self.run_command(first)]
        items = self.run_command({**second, "pipeline": _substitute(second["pipeline"], ids)})
        return self.registry.restore_sort_order(items, ids, plan["sort"])["items"]

    def query(self, gql, params=None, ctx=None):
        return self.run_plan(self.registry.plan_query(gql, params, ctx))
