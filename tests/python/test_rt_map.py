import gc
import warnings

import pytest

import quorvix as qx
from quorvix import _testing

from graphs import as_const, fork_graph

PRECISE_WARNING = (
    "Setting 'precise_0' on node rt_info is deprecated and will be removed in version 2027.0. "
    "This relies on a deprecated internal C++ API attribute (DisableFP16Compression)."
)
VIEW_WARNING = (
    "Setting rt_info via ConstOutput is deprecated and will be removed in version 2027.0. "
    "Use a non-const output to modify runtime info."
)


def deprecations(caught):
    return [str(w.message) for w in caught if issubclass(w.category, DeprecationWarning)]


def test_new_map_is_empty():
    rt_map = qx.RTMap()
    assert len(rt_map) == 0 and not rt_map
    assert repr(rt_map) == "<RTMap>"
    assert list(rt_map) == [] and list(rt_map.items()) == [] and list(rt_map.values()) == []
    with pytest.raises(TypeError, match="No constructor defined"):
        qx._pyquorvix.Iterator()


def test_writes_keep_one_entry_per_key_in_byte_order():
    rt_map = qx.RTMap()
    rt_map["a"] = 1
    rt_map["B"] = "x"
    rt_map["a"] = "last"
    rt_map[b"c"] = 7
    assert len(rt_map) == 3 and rt_map
    assert list(rt_map) == list(rt_map.keys()) == ["B", "a", "c"]
    assert [(k, v.get()) for k, v in rt_map.items()] == [("B", "x"), ("a", "last"), ("c", 7)]
    assert [v.get() for v in rt_map.values()] == ["x", "last", 7]
    assert _testing.held_type(rt_map["c"]) == "int64_t"
    assert _testing.held_type(rt_map["B"]) == "string"
    assert "a" in rt_map and "z" not in rt_map


@pytest.mark.parametrize("value", [1.5, [1], None, {"a": 1}, 2**63])
def test_values_other_than_str_and_int_are_refused(value):
    rt_map = qx.RTMap()
    with pytest.raises(TypeError):
        rt_map["k"] = value
    assert len(rt_map) == 0


def test_missing_keys():
    rt_map = qx.RTMap()
    value = rt_map["missing"]  # reading adds the key with an empty value
    assert isinstance(value, qx.QXAny) and value.get() is None
    assert "missing" in rt_map and len(rt_map) == 1
    del rt_map["missing"]
    with pytest.raises(KeyError) as error:
        del rt_map["missing"]
    assert error.value.args == ("",)


def test_iterator_ends_for_good():
    rt_map = qx.RTMap()
    rt_map["a"] = 1
    items = rt_map.items()
    assert iter(items) is items
    assert next(items)[0] == "a"
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(items)


def test_map_may_change_while_it_is_iterated():
    rt_map = qx.RTMap()
    for key in "abcd":
        rt_map[key] = key
    keys = iter(rt_map)
    assert next(keys) == "a"
    del rt_map["b"]  # the next entry
    rt_map["e"] = "e"
    assert next(keys) == "c"
    del rt_map["c"]  # the entry the iterator stands on
    assert list(keys) == ["d", "e"]


def test_iterators_keep_the_map_alive():
    items = fork_graph().fork.get_rt_info()
    items["k"] = 1
    iterator = items.items()
    del items
    assert [(k, v.get()) for k, v in iterator] == [("k", 1)]


def test_precise_0_write_warns_and_stores():
    rt_map = qx.RTMap()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rt_map["precise_0"] = 1
        rt_map["precise_1"] = 1
    assert deprecations(caught) == [PRECISE_WARNING]
    assert rt_map["precise_0"].get() == 1


def test_warnings_as_errors_stop_the_write_without_a_pending_error():
    rt_map = qx.RTMap()
    view = as_const(fork_graph().fork.output(0)).rt_info
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="precise_0"):
            rt_map["precise_0"] = "x"
        with pytest.raises(DeprecationWarning, match="ConstOutput"):
            view["k"] = 1
        with pytest.raises(DeprecationWarning, match="ConstOutput"):
            del view["k"]
        # Nothing was left pending: the next calls run normally.
        rt_map["other"] = 1
    assert list(rt_map) == ["other"]
    assert len(view) == 0


def test_maps_of_graph_objects_are_their_own():
    graph = fork_graph()
    node = graph.fork
    node.get_rt_info()["via_method"] = 1
    assert node.rt_info["via_method"].get() == 1
    node.set_rt_info({"nested": {"deep": 2}, "x": "y"}, "tree")
    tree = node.get_rt_info()["tree"]
    assert isinstance(tree, dict) and tree["x"].get() == "y"
    assert tree["nested"]["deep"].get() == 2
    # Each graph object has its own map.
    assert "via_method" not in node.output(0).rt_info
    assert "via_method" not in node.input(0).rt_info
    assert "via_method" not in node.output(0).get_tensor().rt_info


def test_nodes_and_descriptors_give_back_their_live_map_object():
    node = fork_graph().fork
    for owner in (node, node.output(0).get_tensor()):
        first = owner.get_rt_info()
        assert owner.rt_info is first and owner.get_rt_info() is first
        first["k"] = 1
        del first
        gc.collect()
        again = owner.rt_info  # a new object once the first is gone, on the same map
        assert again["k"].get() == 1 and again is owner.get_rt_info()
    # Port maps move with their node's port lists: each call makes a new object.
    assert node.output(0).rt_info is not node.output(0).rt_info


def test_port_map_follows_the_port_and_fails_once_it_is_gone():
    node = fork_graph(count=2).fork
    first = node.output(0).get_rt_info()
    second = node.output(1).rt_info
    node.set_output_size(16)  # the node's port list is reallocated
    first["k"] = 1
    assert node.output(0).rt_info["k"].get() == 1
    node.set_output_size(1)  # drops output 1 (it has no consumers)
    with pytest.raises(RuntimeError, match="out of range"):
        second["k"] = 1
    with pytest.raises(RuntimeError, match="out of range"):
        len(second)


def test_const_view_reads_and_writes_the_port():
    output = fork_graph().fork.output(0)
    output.set_rt_info(5, "present")
    view = as_const(output).rt_info
    assert isinstance(view, qx.RTMap) and type(view).__name__ == "_ConstRTMapView"
    assert repr(view) == "<RTMap>"
    assert view["present"].get() == 5 and "present" in view and len(view) == 1 and view
    assert list(view) == ["present"] and [k for k, _ in view.items()] == ["present"]

    with pytest.raises(KeyError) as error:
        view["missing"]
    assert error.value.args == ("missing",)
    assert len(view) == 1

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        view["precise_0"] = "x"
        view["n"] = 3
        del view["present"]
        with pytest.raises(KeyError) as error:
            del view["present"]
    assert deprecations(caught) == [VIEW_WARNING] * 4
    assert error.value.args == ("present",)
    assert sorted(output.rt_info) == ["n", "precise_0"]


def test_const_views_are_new_objects_that_keep_their_port_alive():
    output = as_const(fork_graph().fork.output(0))
    first = output.get_rt_info()
    assert first is not output.get_rt_info()
    del output
    assert len(first) == 0
