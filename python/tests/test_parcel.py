"""Parcels: every type written and read back, bad input refused with an exception, the tool's
rendering, equality."""

import copy

import pytest

import dravik
from dravik import InterfaceToken, Parcel, StatusError, ValueType

ROUND_TRIPS = [
    # values, the tool's rendering
    ([], "Parcel(empty)"),
    ([7, -5], "Parcel(i32 7 (0x00000007), i32 -5 (0xfffffffb))"),
    ([2**31 - 1, -2**31], "Parcel(i32 2147483647 (0x7fffffff), i32 -2147483648 (0x80000000))"),
    (["hello, world", ""], 'Parcel(s16 "hello, world", s16 "")'),
    (["caf\u00e9 \U0001F600"], 'Parcel(s16 "caf\\u00e9 \\ud83d\\ude00")'),
    (['quote " and \\'], 'Parcel(s16 "quote \\" and \\\\")'),
    ([InterfaceToken("demo.IEcho"), None], 'Parcel(token "demo.IEcho", null)'),
    (["\ud800 lone"], 'Parcel(s16 "\\ud800 lone")'),
]


@pytest.mark.parametrize("values,rendering", ROUND_TRIPS)
def test_values_round_trip_and_render_as_the_tool_does(values, rendering):
    parcel = Parcel(*values)
    assert repr(parcel) == rendering
    assert list(parcel) == values
    assert [type(v) for v in parcel] == [type(v) for v in values]
    assert len(parcel) == len(values)
    # Read one by one with the typed reads as well.
    for value in values:
        if value is None:
            assert parcel.next_type() == ValueType.NULL_OBJECT
            assert parcel.read_object() is None
        elif isinstance(value, InterfaceToken):
            assert parcel.read_interface_token() == value
        elif isinstance(value, str):
            assert parcel.read_string16() == value
        else:
            assert parcel.read_int32() == value
    assert parcel.next_type() is None


def test_a_read_of_the_wrong_type_raises_and_leaves_the_position():
    parcel = Parcel(7, "x")
    with pytest.raises(StatusError) as raised:
        parcel.read_string16()
    assert (raised.value.status, raised.value.name) == (dravik.BAD_TYPE, "BAD_TYPE")
    assert parcel.read_int32() == 7
    assert parcel.read() == "x"
    with pytest.raises(StatusError) as raised:
        parcel.read_int32()
    assert raised.value.name == "NOT_ENOUGH_DATA"
    parcel.rewind()
    assert parcel.read() == 7


@pytest.mark.parametrize("value,error", [
    (2**31, ValueError),
    (-2**31 - 1, ValueError),
    (2**70, ValueError),
    (True, TypeError),
    (1.5, TypeError),
    (b"bytes", TypeError),
    (object(), TypeError),
])
def test_values_a_parcel_cannot_hold_are_refused(value, error):
    parcel = Parcel(1)
    with pytest.raises(error):
        parcel.write(value)
    with pytest.raises(error):
        Parcel(value)
    assert list(parcel) == [1]  # nothing half-written


def test_typed_writes_check_their_argument():
    parcel = Parcel()
    with pytest.raises(TypeError):
        parcel.write_int32("7")
    with pytest.raises(TypeError):
        parcel.write_string16(7)
    with pytest.raises(TypeError):
        parcel.write_object("not an object")
    parcel.write_interface_token("demo.I")
    parcel.write_null()
    assert repr(parcel) == 'Parcel(token "demo.I", null)'


def test_equality_compares_types_and_values():
    assert Parcel(1, "a") == Parcel(1, "a")
    assert Parcel(1, "a") != Parcel(1, "b")
    assert Parcel("demo.I") != Parcel(InterfaceToken("demo.I"))
    assert Parcel(0) != Parcel(None)
    assert Parcel() != 0
    original = Parcel(1, "a")
    duplicate = copy.copy(original)
    duplicate.write(2)
    assert list(original) == [1, "a"] and list(duplicate) == [1, "a", 2]


def test_iteration_does_not_move_the_read_position():
    parcel = Parcel(1, 2, 3)
    assert parcel.read_int32() == 1
    assert list(parcel) == [1, 2, 3]
    assert parcel.read_int32() == 2
