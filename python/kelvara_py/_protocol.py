"""The host protocols, written once for every database and for both the
blocking and the asyncio drivers.

Each operation (a read, a write with its probe, a removal with its archive,
the steps of a mutation) is a generator: it plans through the Registry and
yields requests, and the driver sends back what each request yields. The
requests are tuples:

    ("sql", text, params, fetch)  one statement; fetch: (column names, rows), else None
    ("doc", command)              one command on a document database; what it yields
    ("compute", fn_ref, doc, ctx) the value of an asynchronous computed field

So the protocol itself never blocks and never awaits: `host.Database` runs
the generators over a DB-API connection, `host.AsyncDatabase` over an asyncio
one, and both act the same way by construction.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any, Callable, Generator, Mapping

from ._core import Registry

PHASE1_IDS = "{{phase1.ids}}"
REL_PRED_IDS = "__REL_PRED_IDS__"
STEP_ID = re.compile(r"\{\{step\.(\d+)\._id\}\}")

Request = tuple
Steps = Generator[Request, Any, Any]


class SqlWarning(RuntimeError):
    """The SQL translation warned about something the host cannot make good:
    the statement would not answer what the document database answers. The
    message holds the core's warnings, unchanged."""


class MutationStopped(RuntimeError):
    """A step of a mutation wrote no document; the steps after it were not run
    and the transaction was rolled back."""


def substitute(value: Any, placeholder: str, ids: list) -> Any:
    """A copy of `value` with every `placeholder` replaced by `ids`."""
    if value == placeholder:
        return ids
    if isinstance(value, dict):
        return {k: substitute(v, placeholder, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, placeholder, ids) for v in value]
    return value


def fill_step_ids(value: Any, ids: list) -> Any:
    """`value` with every "{{step.N._id}}" replaced by ids[N]; a string that is
    exactly one placeholder takes the id itself (numbers stay numbers)."""
    if isinstance(value, str):
        whole = STEP_ID.fullmatch(value)
        if whole:
            return ids[int(whole.group(1))]
        return STEP_ID.sub(lambda m: str(ids[int(m.group(1))]), value)
    if isinstance(value, dict):
        return {k: fill_step_ids(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [fill_step_ids(v, ids) for v in value]
    return value


# ---------------------------------------------------------------- in-memory order

# The document database's order of types: null (and missing) first, then
# numbers, strings, objects, arrays, booleans.
def _rank(value: Any) -> tuple:
    if value is None:
        return (0,)
    if isinstance(value, bool):
        return (5, value)
    if isinstance(value, (int, float)):
        return (1, value)
    if isinstance(value, str):
        return (2, value.encode())
    if isinstance(value, dict):
        # Member by member, names then values, as the document database compares objects.
        return (3, tuple((k.encode(), _rank(v)) for k, v in value.items()))
    if isinstance(value, list):
        return (4, tuple(_rank(v) for v in value))
    return (6, repr(value))


def _path(doc: Any, path: str) -> Any:
    for part in path.split("."):
        if not isinstance(doc, dict):
            return None
        doc = doc.get(part)
    return doc


def sort_documents(docs: list, sort: Mapping[str, Any]) -> list:
    """`docs` ordered by a "$sort" object, stably, as the document
    database orders them."""
    out = list(docs)
    for key, direction in reversed(list(sort.items())):
        out.sort(key=lambda d, k=key: _rank(_path(d, k)), reverse=direction in (-1, "desc", "descending"))
    return out


def _root_sort(command: dict) -> tuple[dict | None, bool]:
    """The root sort of a read command and whether rows are paged after it."""
    if command["kind"] == "aggregate":
        sort, paged = None, False
        for stage in command["pipeline"]:
            if "$sort" in stage and sort is None:
                sort = stage["$sort"]
            elif sort is not None and ("$skip" in stage or "$limit" in stage):
                paged = True
        return sort, paged
    return command.get("sort"), bool(command.get("limit") or command.get("skip"))


def check_translation(command: dict, out: dict) -> dict | None:
    """Acts on a translation's warnings: the sort to apply in memory when the
    SQL could not order by some key (None when there is nothing to do).
    Raises SqlWarning for any warning the host cannot make good."""
    warnings: list[str] = out["warnings"]
    if not warnings:
        return None
    keys = [u.get("field") for u in out["unsupported"] if u.get("code") == "sortField"]
    rest = [w for w in warnings if not any(w.startswith(f"$sort 字段 {k} ") for k in keys)]
    sort = None
    if keys:
        sort, paged = _root_sort(command)
        if sort is None or paged:
            # Rows paged by an order the SQL did not apply are the wrong rows.
            rest = warnings
    if rest:
        raise SqlWarning("; ".join(rest))
    return sort


# ---------------------------------------------------------------- one command


@dataclass(frozen=True)
class Finishing:
    """What finishing a read's documents takes: the plan's postprocess and
    the caller's ctx. Handed to the runner of the command whose documents
    are finished; a runner that can finish them on the way returns them
    Finished."""

    postprocess: Any
    ctx: Any


@dataclass
class Finished:
    """Documents finished as prepare_query finishes them (defaults,
    synchronous computes, trimming), with the asynchronous computes the host
    still has to run."""

    items: list
    fn_refs: list


def sql_command(registry: Registry, backend: str, command: dict, finishing: Finishing | None = None) -> Steps:
    """Runs one planned command on SQL: translate, execute each statement,
    restore the documents. Yields what the command yields: documents for a
    read, a document or None for "findOne" and "findOneAndUpdate", the count
    of a "countDocuments", the rows a write returned (an assigned id).
    `finishing`: a Finishing for the read whose documents are finished: the
    statement need not fetch what finishing overwrites or drops, and the
    documents are restored and finished in one call (restore_query) and
    yielded Finished."""
    postprocess, ctx = (finishing.postprocess, finishing.ctx) if finishing is not None else (None, None)
    finishes = postprocess is not None and command["kind"] in ("find", "aggregate")
    out = registry.dialect_translate(backend, command, postprocess)
    sort = check_translation(command, out)
    added: list[str] = []
    if sort is not None:
        # The keys are needed in the rows to sort by them: fetched for the
        # sort and dropped after it.
        command, added = _with_sort_keys(command, sort)
        if added:
            out = registry.dialect_translate(backend, command, postprocess)
    result: Any = None
    for stmt in out["stmts"]:
        shape = stmt["rowShape"]
        if shape is None and not stmt["returning"]:
            yield ("sql", stmt["text"], stmt["params"], False)
            continue
        names, rows = yield ("sql", stmt["text"], stmt["params"], True)
        if shape and shape["columns"]:
            # The rows as the cursor fetched them, with their column names
            # (a DECIMAL sum comes back as an int or a float).
            if finishes and sort is None:
                done = registry.restore_query(shape, rows, names, postprocess, ctx)
                result = Finished(done["items"], done["fnRefs"])
            else:
                result = registry.restore_rows(shape, rows, names)
        else:
            result = [dict(zip(names, row)) for row in rows]
    kind = command["kind"]
    if kind in ("findOne", "findOneAndUpdate"):
        return result[0] if result else None
    if kind == "countDocuments":
        value = next(iter(result[0].values()))
        return int(value)
    if sort is not None:
        # Sorted before finishing: defaults would change the order of nulls,
        # and trimming would drop the keys added for the sort.
        result = sort_documents(result, sort)
        for doc in result:
            for key in added:
                doc.pop(key, None)
    if finishes and not isinstance(result, Finished):
        done = registry.prepare_query(postprocess, result, ctx, in_place=True)
        result = Finished(done["items"], done["fnRefs"])
    return result


def _with_sort_keys(command: dict, sort: Mapping[str, Any]) -> tuple[dict, list[str]]:
    """The command with the top-level fields of the sort keys projected, and
    the fields it added."""
    fields = list(dict.fromkeys(key.split(".")[0] for key in sort))
    if command["kind"] == "aggregate":
        stages = list(command["pipeline"])
        at = max((i for i, st in enumerate(stages) if "$project" in st), default=None)
        if at is None:
            return command, []
        projection = dict(stages[at]["$project"])
        stages[at] = {"$project": projection}
        command = {**command, "pipeline": stages}
    else:
        if command.get("projection") is None:
            return command, []
        projection = dict(command["projection"])
        command = {**command, "projection": projection}
    added = [f for f in fields if f not in projection]
    for f in added:
        projection[f] = 1
    return command, added


# ---------------------------------------------------------------- reads

# A runner takes a command and, for the command whose documents are
# finished, a Finishing; it returns the documents, or them Finished when it
# finished them itself (the SQL runner).
Runner = Callable[..., Steps]


def run_plan(registry: Registry, run: Runner, plan: dict, finishing: Finishing | None = None) -> Steps:
    """The documents of a query plan (or of one federated fetch unit): the
    two-phase protocol included. `finishing` goes with the command whose
    documents finish() finishes, which may come back Finished already."""
    commands = plan["commands"]
    if plan["mode"] != "two_phase":
        (command,) = commands
        return (yield from run(command, finishing))
    first, second = commands
    ids = [doc["_id"] for doc in (yield from run(first))]
    docs = yield from run(substitute(second, PHASE1_IDS, ids), finishing)
    # Finishing works document by document and keeps the root ids: finished
    # documents are put in the first phase's order just the same.
    if isinstance(docs, Finished):
        return Finished(registry.restore_sort_order(docs.items, ids, plan["sort"])["items"], docs.fn_refs)
    return registry.restore_sort_order(docs, ids, plan["sort"])["items"]


def finish(registry: Registry, postprocess: Any, docs: list | Finished, ctx: Any, async_fields: Mapping[str, str],
           in_place: bool = False) -> Steps:
    """Defaults, synchronous computes and trimming (unless the documents
    come Finished); asynchronous computes through the host's callbacks;
    then the injected inputs are dropped. `in_place`: the documents are
    restore_rows' own, which the core may finish where they are."""
    if isinstance(docs, Finished):
        items, fn_refs = docs.items, docs.fn_refs
    elif postprocess is None:
        return docs
    else:
        done = registry.prepare_query(postprocess, docs, ctx, in_place=in_place)
        items, fn_refs = done["items"], done["fnRefs"]
    if postprocess is None:
        return items
    if fn_refs:
        ast = postprocess.get("ast") or {}
        selected = set(ast.get("fields") or ())
        for ref in fn_refs:
            field = async_fields.get(ref, ref)
            if selected and field not in selected:
                continue
            for doc in items:
                doc[field] = yield ("compute", ref, doc, ctx)
    if postprocess.get("inject") is None:
        return items  # nothing was injected, nothing to strip
    return registry.strip_query(postprocess, items)["items"]


def query(registry: Registry, run: Runner, gql: str, params: Any, ctx: Any, async_fields: Mapping[str, str],
          in_place: bool = False) -> Steps:
    plan = registry.plan_query(gql, params, ctx)
    docs = yield from run_plan(registry, run, plan, Finishing(plan["postprocess"], ctx))
    return (yield from finish(registry, plan["postprocess"], docs, ctx, async_fields, in_place))


def query_page(registry: Registry, run: Runner, gql: str, params: Any, ctx: Any,
               async_fields: Mapping[str, str], in_place: bool = False) -> Steps:
    plan = registry.plan_query_with_count(gql, params, ctx)
    docs = yield from run_plan(registry, run, plan, Finishing(plan["postprocess"], ctx))
    items = yield from finish(registry, plan["postprocess"], docs, ctx, async_fields, in_place)
    total = yield from run(plan["countCommand"])
    again = registry.plan_query_with_count(gql, params, ctx, total=total)
    return {"items": items, "total": total, "hasMore": again["hasMore"]}


def count(registry: Registry, run: Runner, model: str, condition: Any, ctx: Any) -> Steps:
    return (yield from run(registry.plan_count(model, condition, ctx)))


# ---------------------------------------------------------------- writes


def _assigned_id(result: Any) -> Any:
    if isinstance(result, list) and result and isinstance(result[0], dict):
        return result[0].get("_id")
    return None


def insert(registry: Registry, run: Runner, model: str, doc: Any, ctx: Any, now: int, new_id: str) -> Steps:
    """The inserted document as the caller reads it back (an id the
    database assigned included)."""
    plan = registry.plan_insert(model, doc, now, new_id, ctx)
    assigned = _assigned_id((yield from run(plan["command"])))
    returns = plan["returns"]
    if assigned is not None:
        returns["_id"] = assigned
    return returns


# Documents per statement of a batch insert: the statement binds every value,
# and PostgreSQL takes at most 65,535 parameters.
INSERT_CHUNK = 500


def insert_many(registry: Registry, run: Runner, model: str, docs: Any, ctx: Any, now: int, new_ids: list) -> Steps:
    """The inserted documents, written in statements of INSERT_CHUNK documents
    (the caller's transaction makes them one write)."""
    if not isinstance(docs, list) or len(docs) <= INSERT_CHUNK:
        plan = registry.plan_insert_many(model, docs, now, new_ids, ctx)
        yield from run(plan["command"])
        return plan["returns"]
    returns: list = []
    for at in range(0, len(docs), INSERT_CHUNK):
        plan = registry.plan_insert_many(model, docs[at:at + INSERT_CHUNK], now, new_ids[at:at + INSERT_CHUNK], ctx)
        yield from run(plan["command"])
        returns += plan["returns"]
    return returns


def update(registry: Registry, run: Runner, model: str, condition: Any, data: Any, ctx: Any, now: int,
           options: Any) -> Steps:
    """The changed document (defaults completed), or None when none matched."""
    args = (model, condition, data, options, now, ctx)
    plan = registry.plan_update(*args)
    if "needsProbe" in plan:
        found = yield from run(plan["needsProbe"])
        plan = registry.plan_update(*args, found is not None, found)
    changed = yield from run(plan["command"])
    return None if changed is None else registry.apply_write_defaults(model, changed)


def update_many(registry: Registry, run: Runner, model: str, condition: Any, data: Any, ctx: Any, now: int) -> Steps:
    plan = registry.plan_update_many(model, condition, data, now, ctx)
    yield from run(plan["command"])
    return None


def upsert(registry: Registry, run: Runner, model: str, condition: Any, data: Any, ctx: Any, now: int,
           new_id: str, options: Any) -> Steps:
    plan = registry.plan_upsert(model, condition, data, options, now, new_id, ctx)
    doc = yield from run(plan["command"])
    return None if doc is None else registry.apply_write_defaults(model, doc)


def remove(registry: Registry, run: Runner, model: str, condition: Any, ctx: Any, now: int) -> Steps:
    """Removes the matching documents, copying them into the model's archive
    first when the plan says so; returns how many were found to remove
    (None when the plan has no find step)."""
    plan = registry.plan_remove(model, condition, ctx)
    if "needsProbe" in plan:
        found = yield from run(plan["needsProbe"])
        plan = registry.plan_remove(model, condition, ctx, found is not None, found)
    find, delete = plan["findCommand"], plan["deleteCommand"]
    if "preCommand" in delete:
        # A relation predicate: collect the ids first, then write by them.
        ids = [d["_id"] for d in (yield from run(delete["preCommand"]))]
        delete = substitute({k: v for k, v in delete.items() if k != "preCommand"}, REL_PRED_IDS, ids)
        find = substitute(find, REL_PRED_IDS, ids)
    removed = None
    if find is not None:
        docs = yield from run(find)
        removed = len(docs)
        if plan["archiveCollection"] is not None and docs:
            yield from run(registry.plan_archive_docs(model, docs, now)["command"])
    yield from run(delete)
    return removed


def _written_id(command: dict, result: Any) -> Any:
    if isinstance(result, dict) and result.get("_id") is not None:
        return result["_id"]
    assigned = _assigned_id(result)
    if assigned is not None:
        return assigned
    if command["kind"] == "insertOne" and command["doc"].get("_id") is not None:
        return command["doc"]["_id"]
    return None


def mutate(registry: Registry, run: Runner, model: str, data: Any, ctx: Any, now: int, new_ids: list) -> Steps:
    """Runs a nested mutation's steps in order, each step's placeholders
    filled with the ids earlier steps wrote; returns those ids."""
    plan = registry.plan_mutation(model, data, now, new_ids, ctx)
    ids: list = []
    for n, step in enumerate(plan["steps"]):
        command = fill_step_ids(step["command"], ids)
        written = _written_id(command, (yield from run(command)))
        if written is None:
            raise MutationStopped(f"step {n} ({step['model']}) wrote no document")
        ids.append(written)
    return ids


def raw(registry: Registry, backend: str, text: str, params: Any, write: bool) -> Steps:
    """A hand-written statement: rows as dicts for a read, None for a write.
    A write where the caller asked for a read is refused before it runs."""
    compiled = registry.raw_stmt_compile(backend, text, params, None)
    if compiled["isWrite"] and not write:
        raise RuntimeError("ERR_PERMISSION: raw 以只读方式调用，拒绝执行写语句：" + text)
    if compiled["isWrite"]:
        yield ("sql", compiled["sql"], compiled["params"], False)
        return None
    names, rows = yield ("sql", compiled["sql"], compiled["params"], True)
    return [dict(zip(names, row)) for row in rows]
