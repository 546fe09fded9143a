"""One model and its documents, loaded on an SQL engine and on the document
database's emulator, and the ids a filter finds on each: what the filter
test files share."""

import kelvara_py
from doc_engine import DocEngine


class FilterWorld:
    def __init__(self, defn: dict, docs: list[dict]):
        self.defn = defn
        self.docs = docs
        self.all = sorted(d["_id"] for d in docs)

    def others(self, *ids):
        """Every id but these."""
        return [i for i in self.all if i not in ids]

    def cmd(self, filter, kind="find"):
        out = {"kind": kind, "collection": self.defn["collection"], "source": "default", "namespace": None,
               "filter": filter}
        if kind != "countDocuments":
            out["projection"] = {"_id": 1}
        return out

    def load(self, reg, engine):
        """The model registered on `reg` and its documents loaded on `engine`."""
        reg.register(self.defn)
        engine.create(self.defn, self.docs)
        return reg

    def emulator(self):
        reg = kelvara_py.Registry()
        reg.register(self.defn)
        engine = DocEngine(reg)
        engine.insert(self.defn["collection"], self.docs)
        return engine

    def sql_ids(self, reg, engine, filter):
        """The ids of a find, checked against the count of the same filter;
        None for a MySQL form MariaDB cannot run."""
        docs = engine.find(reg, self.cmd(filter))
        if docs is None:
            return None
        ids = sorted(d["_id"] for d in docs)
        assert engine.count(reg, self.cmd(filter, "countDocuments")) == len(ids)
        return ids

    def emulated_ids(self, docdb, filter):
        return sorted(d["_id"] for d in docdb.run_command(self.cmd(filter)))

    def check(self, reg, engine, docdb, filter, ids, emulated=True):
        got = self.sql_ids(reg, engine, filter)
        if got is not None:
            assert got == ids
        if emulated:
            assert self.emulated_ids(docdb, filter) == ids


def run_write(reg, engine, command):
    """Runs a planned write's statements on an SQL engine."""
    for stmt in reg.dialect_translate(engine.backend, command)["stmts"]:
        if stmt["rowShape"] is None and not stmt["returning"]:
            engine.execute(stmt["text"], stmt["params"])
        else:
            engine.run(stmt)
