"""Throughput of restore_rows over a one-to-many join.

100,000 joined rows (10,000 parents x 10 children), eight columns of which
one holds JSON text, are folded back into 10,000 documents with ten children
each. Measured in the same run:
- restore_rows itself (rows per second);
- a straightforward pure-Python fold of the same rows into the same documents;
- orjson.loads(orjson.dumps(result)), the cost of merely materialising the
  result through a fast JSON codec.
A second, separately labelled measurement folds the same rows ordered by
child instead of by parent (every parent's rows spread over the whole list),
against the same pure-Python fold of those rows.

Run: .venv/bin/python bench/bench_restore_rows.py
"""

import json
import random
import timeit

import orjson

import kelvara_py

PARENTS = 10_000
CHILDREN = 10

SHAPE = {
    "present": "__present",
    "columns": [
        {"alias": "_id", "path": ["_id"]},
        {"alias": "name", "path": ["name"]},
        {"alias": "active", "path": ["active"], "bool": True},
        {"alias": "meta", "path": ["meta"], "json": True},
        {"alias": "c_id", "path": ["lines", "_id"], "isArray": True},
        {"alias": "c_sku", "path": ["lines", "sku"], "isArray": True},
        {"alias": "c_qty", "path": ["lines", "qty"], "isArray": True},
        {"alias": "c_price", "path": ["lines", "price"], "isArray": True},
    ],
}


def make_rows(seed=7):
    rnd = random.Random(seed)
    rows = []
    for p in range(PARENTS):
        meta = json.dumps({"tier": rnd.choice(["a", "b", "c"]), "score": rnd.random()}, separators=(",", ":"))
        for c in range(CHILDREN):
            rows.append({
                "_id": f"o{p}", "name": f"order {p}", "active": rnd.randint(0, 1), "meta": meta,
                "c_id": f"l{p}_{c}", "c_sku": f"sku{rnd.randint(0, 999)}", "c_qty": rnd.randint(1, 9),
                "c_price": round(rnd.random() * 100, 2), "__present": ",_id,active,meta,name,",
            })
    return rows


def python_fold(rows):
    """The fold a host would write by hand for this one shape."""
    docs = {}
    for r in rows:
        doc = docs.get(r["_id"])
        if doc is None:
            doc = docs[r["_id"]] = {"_id": r["_id"], "name": r["name"], "active": r["active"] == 1,
                                    "meta": json.loads(r["meta"]), "lines": []}
        if r["c_id"] is not None:
            doc["lines"].append({"_id": r["c_id"], "price": r["c_price"], "qty": r["c_qty"], "sku": r["c_sku"]})
    return list(docs.values())


def best(fn, number=1, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    reg = kelvara_py.Registry()
    rows = make_rows()
    result = reg.restore_rows(SHAPE, rows)
    assert result == python_fold(rows), "the Python fold must build the same documents"
    t_core = best(lambda: reg.restore_rows(SHAPE, rows))
    t_fold = best(lambda: python_fold(rows))
    t_mat = best(lambda: orjson.loads(orjson.dumps(result)))
    spread = sorted(rows, key=lambda r: int(r["c_id"].split("_")[1]))  # stable: parents stay in order
    assert reg.restore_rows(SHAPE, spread) == python_fold(spread)
    t_core_spread = best(lambda: reg.restore_rows(SHAPE, spread))
    t_fold_spread = best(lambda: python_fold(spread))
    n = len(rows)
    print(f"rows: {n:,} ({PARENTS:,} parents x {CHILDREN} children, {len(SHAPE['columns'])} columns)")
    print(f"restore_rows:              {t_core * 1e3:8.1f} ms  {n / t_core:12,.0f} rows/s")
    print(f"pure-Python fold:          {t_fold * 1e3:8.1f} ms  {n / t_fold:12,.0f} rows/s")
    print(f"orjson loads(dumps(result)): {t_mat * 1e3:6.1f} ms")
    print(f"restore_rows / materialisation: {t_core / t_mat:5.2f}x")
    print(f"restore_rows / Python fold:     {t_core / t_fold:5.2f}x")
    print(f"Python fold / materialisation:  {t_fold / t_mat:5.2f}x")
    print("rows ordered by child, parents interleaved:")
    print(f"  restore_rows:              {t_core_spread * 1e3:8.1f} ms  {n / t_core_spread:12,.0f} rows/s")
    print(f"  pure-Python fold:          {t_fold_spread * 1e3:8.1f} ms  {n / t_fold_spread:12,.0f} rows/s")
    print(f"  restore_rows / Python fold:   {t_core_spread / t_fold_spread:5.2f}x")


if __name__ == "__main__":
    main()
