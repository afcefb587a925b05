"""What the interpreter sees of the module: names, the class's shape, signatures and argument binding."""
import gc
import importlib
import inspect
import os
import subprocess
import sys
import sysconfig
import textwrap
import types
import weakref

import pytest

import kelvarn
from kelvarn import SelfPlayGame

# Type flags from CPython's object.h; they are part of the stable ABI.
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14

NO_ARG_METHODS = ["castle_eligible", "clone", "current_player", "legal_actions", "is_terminal", "encode"]
ONE_ARG_METHODS = {"apply": "action", "terminal_value": "player_is_white", "action_index": "action"}
METHODS = NO_ARG_METHODS + list(ONE_ARG_METHODS)
PROPERTIES = ["turn", "board"]

# A value that each one-argument method accepts.
ONE_ARG_VALUE = {"apply": "e2e4", "terminal_value": True, "action_index": "e2e4"}


@pytest.fixture
def game():
    return SelfPlayGame()


# --- the module -------------------------------------------------------------------------------------------------


def test_module_name_and_all():
    assert kelvarn.__name__ == "kelvarn"
    assert type(kelvarn.__all__) is list
    assert kelvarn.__all__ == ["SelfPlayGame"]
    assert kelvarn.SelfPlayGame is SelfPlayGame


def test_namespace_holds_only_the_class():
    assert [name for name in dir(kelvarn) if not name.startswith("__")] == ["SelfPlayGame"]


def test_module_docstring_is_one_line_of_text():
    doc = kelvarn.__doc__
    assert isinstance(doc, str)
    assert doc.strip()
    assert "\n" not in doc.strip()


def test_star_import_gives_only_the_class():
    namespace = {}
    exec("from kelvarn import *", namespace)
    namespace.pop("__builtins__")
    assert namespace == {"SelfPlayGame": SelfPlayGame}


def test_reimport_after_removal_reuses_the_class():
    original = sys.modules.pop("kelvarn")
    try:
        again = importlib.import_module("kelvarn")
        assert again is not original
        assert again.SelfPlayGame is original.SelfPlayGame
        assert again.__all__ == ["SelfPlayGame"]
        # A game made through the new module object is an instance of the one class.
        assert isinstance(again.SelfPlayGame(), original.SelfPlayGame)
        assert type(original.SelfPlayGame().clone()) is again.SelfPlayGame
    finally:
        sys.modules["kelvarn"] = original


def _subinterpreter_module():
    """The private subinterpreter module: _interpreters from 3.13 on, _xxsubinterpreters on 3.12; or None."""
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return importlib.import_module(name)
        except ImportError:
            pass
    return None


def _create_interpreter(interpreters, legacy):
    """A subinterpreter; a legacy one shares the main interpreter's settings and skips the loader's own check."""
    if not legacy:
        return interpreters.create()
    if interpreters.__name__ == "_interpreters":
        return interpreters.create("legacy")
    return interpreters.create(isolated=False)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="per-interpreter module checks exist from Python 3.12")
@pytest.mark.parametrize("legacy", [False, True], ids=["isolated subinterpreter", "legacy subinterpreter"])
def test_import_in_subinterpreter_fails_with_import_error(tmp_path, legacy):
    interpreters = _subinterpreter_module()
    if interpreters is None:
        pytest.skip("this Python has no subinterpreter module")
    report = tmp_path / "report.txt"
    script = textwrap.dedent(
        f"""
        import sys
        sys.path[:0] = {list(sys.path)!r}
        import importlib.util
        if importlib.util.find_spec("kelvarn") is None:
            outcome = "not found"
        else:
            try:
                import kelvarn
            except BaseException as exc:
                outcome = type(exc).__name__
            else:
                outcome = "imported"
        with open({str(report)!r}, "w") as out:
            out.write(outcome)
        """
    )
    run = getattr(interpreters, "run_string", None) or interpreters.exec
    interp = _create_interpreter(interpreters, legacy)
    try:
        failure = run(interp, script)
    finally:
        interpreters.destroy(interp)
    assert failure is None
    assert report.read_text() == "ImportError"


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a build without the GIL")
def test_import_keeps_the_gil_disabled():
    # A fresh interpreter, so that no other extension imported by the test run has turned the GIL on.
    code = "import sys; before = sys._is_gil_enabled(); import kelvarn; print(before, sys._is_gil_enabled())"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("PYTHON_GIL", None)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


# --- the class --------------------------------------------------------------------------------------------------


def test_class_names_and_module():
    assert SelfPlayGame.__name__ == "SelfPlayGame"
    assert SelfPlayGame.__qualname__ == "SelfPlayGame"
    assert SelfPlayGame.__module__ == "builtins"


def test_class_derives_from_object_only():
    assert SelfPlayGame.__bases__ == (object,)
    assert SelfPlayGame.__mro__ == (SelfPlayGame, object)
    assert type(SelfPlayGame) is type


def test_class_cannot_be_subclassed():
    assert not SelfPlayGame.__flags__ & Py_TPFLAGS_BASETYPE
    with pytest.raises(TypeError):

        class Derived(SelfPlayGame):
            pass

    with pytest.raises(TypeError):
        type("Derived", (SelfPlayGame,), {})


def test_class_declares_every_documented_name():
    # Further methods may be added later, so only the documented ones are required.
    for name in METHODS:
        assert callable(getattr(SelfPlayGame, name)), name
    for name in PROPERTIES:
        assert inspect.isdatadescriptor(SelfPlayGame.__dict__[name]), name


def test_no_protocols_of_its_own():
    for name in ["__init__", "__repr__", "__str__", "__eq__", "__ne__", "__lt__", "__hash__"]:
        assert getattr(SelfPlayGame, name) is getattr(object, name), name
    for name in ["__reduce__", "__reduce_ex__", "__getstate__", "__setstate__", "__copy__", "__deepcopy__",
                 "__init__", "__repr__", "__eq__", "__hash__", "__len__", "__iter__", "__call__"]:
        assert name not in SelfPlayGame.__dict__, name


def test_instances_compare_and_hash_by_identity(game):
    copy = game.clone()
    assert game == game
    assert game != copy
    assert hash(game) == object.__hash__(game)
    assert len({game, copy, game}) == 2


def test_instances_have_no_dict(game):
    assert not hasattr(game, "__dict__")
    assert SelfPlayGame.__dictoffset__ == 0
    with pytest.raises(TypeError):
        vars(game)


@pytest.mark.parametrize("name", ["foo", "fen", "history", "position", "__dict__"])
def test_instances_accept_no_new_attributes(game, name):
    with pytest.raises(AttributeError):
        setattr(game, name, 1)
    assert not hasattr(game, name)


@pytest.mark.parametrize("name", METHODS)
def test_methods_cannot_be_replaced_on_an_instance(game, name):
    with pytest.raises(AttributeError):
        setattr(game, name, lambda: None)
    with pytest.raises(AttributeError):
        delattr(game, name)


def test_no_weak_references(game):
    assert SelfPlayGame.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        weakref.ref(game)
    with pytest.raises(TypeError):
        weakref.proxy(game)


def test_instances_are_not_tracked_by_the_cycle_collector(game):
    assert not SelfPlayGame.__flags__ & Py_TPFLAGS_HAVE_GC
    assert not gc.is_tracked(game)
    assert not gc.is_tracked(game.clone())
    assert not gc.is_tracked(SelfPlayGame("4k3/8/8/8/8/8/8/4K3 b - - 0 1"))


# --- signatures and documentation -------------------------------------------------------------------------------


def test_class_signature():
    assert SelfPlayGame.__text_signature__ == "(board=None, history_tensors=None)"
    assert str(inspect.signature(SelfPlayGame)) == "(board=None, history_tensors=None)"
    assert SelfPlayGame.__doc__ in (None, "")


@pytest.mark.parametrize("name", METHODS)
def test_method_signature_lines(game, name):
    params = [ONE_ARG_METHODS[name]] if name in ONE_ARG_METHODS else []
    descriptor = getattr(SelfPlayGame, name)
    assert isinstance(descriptor, types.MethodDescriptorType)
    assert descriptor.__name__ == name
    assert descriptor.__qualname__ == f"SelfPlayGame.{name}"
    assert descriptor.__text_signature__ == "(" + ", ".join(["$self"] + params) + ")"
    # "$self" marks the instance as positional-only when the method is taken from the class.
    assert str(inspect.signature(descriptor)) == "(" + ", ".join(["self", "/"] + params) + ")"
    assert str(inspect.signature(getattr(game, name))) == "(" + ", ".join(params) + ")"
    # The documentation is the signature line alone.
    assert descriptor.__doc__ in (None, "")
    assert getattr(game, name).__doc__ in (None, "")


def test_apply_signature_of_a_bound_method(game):
    sig = inspect.signature(game.apply)
    assert str(sig) == "(action)"
    (param,) = sig.parameters.values()
    assert param.default is inspect.Parameter.empty
    assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_constructor_parameters_are_optional_and_named():
    params = inspect.signature(SelfPlayGame).parameters
    assert list(params) == ["board", "history_tensors"]
    for param in params.values():
        assert param.default is None
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


# --- read-only properties ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(game, name):
    descriptor = SelfPlayGame.__dict__[name]
    assert isinstance(descriptor, types.GetSetDescriptorType)
    assert descriptor.__doc__ is None
    before = getattr(game, name)
    with pytest.raises(AttributeError):
        setattr(game, name, before)
    with pytest.raises(AttributeError):
        delattr(game, name)
    assert getattr(game, name) == before


# --- argument binding -------------------------------------------------------------------------------------------

CONSTRUCTOR_BINDING_ERRORS = [
    pytest.param((None, None, None), {}, id="third positional argument"),
    pytest.param((), {"fen": None}, id="unexpected keyword"),
    pytest.param((), {"board": None, "history": None}, id="unexpected keyword beside a known one"),
    pytest.param((None,), {"board": None}, id="board given twice"),
    pytest.param((None, None), {"history_tensors": None}, id="history_tensors given twice"),
    pytest.param((None, None), {"board": None}, id="board given twice after both positionals"),
]


@pytest.mark.parametrize("args, kwargs", CONSTRUCTOR_BINDING_ERRORS)
def test_constructor_binding_errors(args, kwargs):
    with pytest.raises(TypeError):
        SelfPlayGame(*args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="nothing"),
        pytest.param((None,), {}, id="board positional"),
        pytest.param((None, None), {}, id="both positional"),
        pytest.param((), {"board": None}, id="board keyword"),
        pytest.param((), {"history_tensors": None}, id="history_tensors keyword"),
        pytest.param((None,), {"history_tensors": None}, id="board positional, history_tensors keyword"),
        pytest.param((), {"history_tensors": None, "board": None}, id="keywords in either order"),
    ],
)
def test_constructor_binding_accepted(args, kwargs):
    assert SelfPlayGame(*args, **kwargs).turn is True


def _no_arg_cases():
    for name in NO_ARG_METHODS:
        yield pytest.param(name, (1,), {}, id=f"{name} with a positional argument")
        yield pytest.param(name, (), {"x": 1}, id=f"{name} with a keyword")
        yield pytest.param(name, (1, 2), {}, id=f"{name} with two arguments")


def _one_arg_cases():
    for name, param in ONE_ARG_METHODS.items():
        value = ONE_ARG_VALUE[name]
        yield pytest.param(name, (), {}, id=f"{name} missing its argument")
        yield pytest.param(name, (value, value), {}, id=f"{name} with a surplus argument")
        yield pytest.param(name, (value,), {param: value}, id=f"{name} with its argument twice")
        yield pytest.param(name, (), {"other": value}, id=f"{name} with an unexpected keyword")
        yield pytest.param(name, (), {param: value, "other": value}, id=f"{name} with an extra keyword")
        yield pytest.param(name, (value,), {"other": value}, id=f"{name} positional plus an unknown keyword")


@pytest.mark.parametrize("name, args, kwargs", list(_no_arg_cases()) + list(_one_arg_cases()))
def test_method_binding_errors(game, name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(game, name)(*args, **kwargs)
    # A refused call changes nothing.
    assert game.turn is True
    assert game.board == SelfPlayGame().board


def test_apply_by_keyword_works_like_positional():
    by_position, by_keyword = SelfPlayGame(), SelfPlayGame()
    assert by_position.apply("e2e4") is None
    assert by_keyword.apply(action="e2e4") is None
    assert by_keyword.turn is False
    assert by_keyword.board == by_position.board


def test_action_index_by_keyword_works_like_positional(game):
    assert game.action_index(action="e2e4") == game.action_index("e2e4") == 796
    assert game.action_index(action="g1f3") == 405


def test_terminal_value_by_keyword_works_like_positional(game):
    assert game.terminal_value(player_is_white=True) == game.terminal_value(True) == 0.0
    assert game.terminal_value(player_is_white=False) == 0.0


@pytest.mark.parametrize("name", NO_ARG_METHODS)
def test_methods_without_parameters_run_without_arguments(game, name, fake_torch):
    if name == "legal_actions":
        pytest.importorskip("chess")
    getattr(game, name)()


# --- calls through the class ------------------------------------------------------------------------------------


class NotAGame:
    turn = True


@pytest.mark.parametrize("other", [NotAGame(), object(), None, 42, "e2e4"],
                         ids=["look-alike", "object", "None", "int", "str"])
@pytest.mark.parametrize("name", METHODS)
def test_method_through_the_class_refuses_other_objects(name, other):
    args = (ONE_ARG_VALUE[name],) if name in ONE_ARG_METHODS else ()
    with pytest.raises(TypeError):
        getattr(SelfPlayGame, name)(other, *args)


@pytest.mark.parametrize("name", PROPERTIES)
def test_property_through_the_class_refuses_other_objects(name):
    with pytest.raises(TypeError):
        SelfPlayGame.__dict__[name].__get__(NotAGame(), NotAGame)
    with pytest.raises(TypeError):
        SelfPlayGame.__dict__[name].__get__(42)


@pytest.mark.parametrize("name", METHODS)
def test_method_through_the_class_needs_a_game(name):
    with pytest.raises(TypeError):
        getattr(SelfPlayGame, name)()


def test_methods_through_the_class_with_a_game(game):
    assert SelfPlayGame.__dict__["turn"].__get__(game, SelfPlayGame) is True
    assert SelfPlayGame.current_player(game) is True
    assert SelfPlayGame.castle_eligible(game) == (True, True)
    assert SelfPlayGame.action_index(game, "e2e4") == 796
    assert SelfPlayGame.terminal_value(game, True) == 0.0
    assert SelfPlayGame.is_terminal(game) is False
    assert type(SelfPlayGame.clone(game)) is SelfPlayGame
    assert SelfPlayGame.apply(game, "e2e4") is None
    assert game.turn is False
