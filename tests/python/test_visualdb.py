"""The training-event database at the edges of what a fit can record: grids of more cells than
the count column holds, and names that would keep nothing."""
import math
import os
import sqlite3

import numpy as np
import pytest

from _vrn_py import VRN

LARGEST_COUNT = 2**63 - 1


def test_a_grid_beyond_the_largest_count_keeps_every_event_with_a_saturated_count(tmp_path, capfd):
    # 40 features and 100 splits per bag pass 2**63 cells, and 2**64 soon after.
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(100, 40))
    y = x @ rng.uniform(size=40)
    db = tmp_path / "wide.db"
    VRN.fit(x, y, 1, n_iter=100, n_trees=2, visualdb=str(db))
    out = capfd.readouterr().out
    assert "Failed to flush" not in out
    assert "Successfully saved split events to database" in out
    with sqlite3.connect(db) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        rows = con.execute("SELECT tree_id, action, col, n_cells_after FROM events ORDER BY id").fetchall()
    assert {tree for tree, *_ in rows} == {0, 1}
    intervals = {tree: [1] * 40 for tree in (0, 1)}
    step = {"split": 1, "resplit": 0, "merge": -1}
    for tree, action, col, cells in rows:
        intervals[tree][col] += step[action]
        assert cells == min(math.prod(intervals[tree]), LARGEST_COUNT)
    assert max(cells for *_, cells in rows) == LARGEST_COUNT
    assert any(math.prod(counts) >= 2**64 for counts in intervals.values())


def test_an_empty_database_name_is_refused_before_any_work(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    x = np.random.default_rng(1).normal(size=(20, 2))
    with pytest.raises(ValueError) as err:
        VRN.fit(x, x[:, 0], 1, visualdb="")
    assert str(err.value) == "visualdb must not be empty"
    assert capfd.readouterr() == ("", "")
    assert os.listdir(tmp_path) == []
