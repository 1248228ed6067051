import json

import pytest

from orvane_utils.models.base import ModelBase
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.reference import Reference
from orvane_utils.models.enums import Versions


@pytest.mark.parametrize(
    "address, text",
    [
        (Address(resource="db", class_name="Person", class_version="1", object_id="o", object_version="2"), "db#Person:1:o:2"),
        (Address(class_name="Person", class_version=Versions.ALL), "#Person:all::"),
        (Address(class_name="Person", class_version=Versions.LATEST, object_id="o"), "#Person:latest:o:"),
        (Address(class_name="metadata", class_version=""), "#metadata:::"),
    ],
)
def test_text_form_round_trip(address, text):
    assert address.to_string() == text
    back = Address.from_string(text)
    assert back == address and hash(back) == hash(address)
    assert back.to_string() == text


@pytest.mark.parametrize(
    "text, parts",
    [
        ("#metadata", ("", "metadata", "", "", "")),
        ("#Person:1", ("", "Person", "1", "", "")),
        ("r#P:1:o:v:extra", ("r", "P", "1", "o", "v:extra")),
        ("P:1:o:v", ("", "P", "1", "o", "v")),
    ],
)
def test_from_string_fills_missing_parts(text, parts):
    a = Address.from_string(text)
    assert (a.resource, a.class_name, a.class_version, a.object_id, a.object_version) == parts


def test_selector_and_its_text_are_one_key():
    a = Address(class_name="P", class_version=Versions.LATEST)
    b = Address(class_name="P", class_version="latest")
    assert a == b and {a: 1}[b] == 1
    assert a != Address(class_name="P", class_version="1")


def test_model_copy_is_independent():
    a = Address(class_name="P", class_version=Versions.ALL, object_id="o")
    c = a.model_copy()
    c.class_version = "3"
    assert a.class_version == Versions.ALL and c.class_version == "3"
    assert a != c


def test_reference_json_and_model_metadata():
    address = Address(class_name="P", class_version="1", object_id="o", object_version="v")
    text = Reference(ref=address).model_dump_json(by_alias=False)
    assert json.loads(text) == {
        "ref": {"resource": "", "class_name": "P", "class_version": "1", "object_id": "o", "object_version": "v"}
    }
    model = ModelBase(_address=address, name="x")
    assert model.name == "x"
    assert model.get_metadata().reference == Reference(ref=address)
    assert ModelBase().get_metadata().reference is None
