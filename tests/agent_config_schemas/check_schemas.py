"""Checks the agent's configuration schemas: each is a valid draft 2020-12 schema, the built-in
documents validate against it, and its bounds and defaults are the ones the handlers use."""

import json
import subprocess
import sys
import unittest

import jsonschema

EXPORTER = sys.argv.pop(1)

# member: (minimum, maximum, built-in value)
RUNTIME = {
    "heartbeat_interval_seconds": (5, 3600, 30),
    "plugin_start_timeout_seconds": (5, 600, 60),
    "rpc_default_timeout_seconds": (1, 300, 10),
    "manifest_interval_seconds": (30, 3600, 330),
    "manifest_connect_jitter_seconds": (0, 600, 60),
}
LIFECYCLE_CAPS = {"interactive-session": 0, "job": 900, "critical-job": 14400}
STOP_POLICY = {"keep_running_plugins": [], "stop_plugins": True, "notify_backend": True}


def load():
    out = subprocess.run([EXPORTER], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


TYPES = load()


def resolve(schema, node):
    """Follows a local "$ref" once, keeping the node's own members over the target's."""
    ref = node.get("$ref")
    if ref is None:
        return node
    target = schema
    for part in ref.removeprefix("#/").split("/"):
        target = target[part]
    return {**target, **{k: v for k, v in node.items() if k != "$ref"}}


def objects(schema, node, path="$"):
    """Every object level of a schema with its path."""
    node = resolve(schema, node)
    if node.get("type") == "object":
        yield path, node
        for name, member in node.get("properties", {}).items():
            yield from objects(schema, member, f"{path}.{name}")


class SchemaTest(unittest.TestCase):
    def test_every_schema_passes_the_meta_schema(self):
        self.assertEqual(
            sorted(TYPES),
            ["agent.plugin-lifecycle", "agent.plugins", "agent.power-events", "agent.runtime"],
        )
        for name, entry in TYPES.items():
            with self.subTest(name):
                schema = entry["schema"]
                self.assertEqual(schema["$schema"], "https://json-schema.org/draft/2020-12/schema")
                jsonschema.Draft202012Validator.check_schema(schema)
                self.assertEqual(schema["type"], "object")
                self.assertNotIn("x-management-mode", schema)
                self.assertEqual(sorted(schema["required"]), sorted(schema["properties"]))

    def test_built_in_documents_validate(self):
        for name, entry in TYPES.items():
            with self.subTest(name):
                jsonschema.Draft202012Validator(entry["schema"]).validate(entry["document"])

    def test_every_object_level_is_closed_and_every_member_described_with_a_default(self):
        for name, entry in TYPES.items():
            schema = entry["schema"]
            for path, node in objects(schema, schema):
                with self.subTest(f"{name} {path}"):
                    self.assertIs(node.get("additionalProperties"), False)
                    if path != "$":
                        self.assertIn("default", node)
                    for member_name, member in node.get("properties", {}).items():
                        member = resolve(schema, member)
                        self.assertIn("description", member, member_name)
                        self.assertIn("default", member, member_name)

    def test_member_defaults_equal_the_built_in_document(self):
        for name, entry in TYPES.items():
            schema = entry["schema"]
            for member_name, member in schema["properties"].items():
                with self.subTest(f"{name}.{member_name}"):
                    self.assertEqual(
                        resolve(schema, member)["default"], entry["document"][member_name]
                    )

    def test_runtime_bounds_are_the_range_table(self):
        schema = TYPES["agent.runtime"]["schema"]
        for member, (low, high, default) in RUNTIME.items():
            with self.subTest(member):
                prop = schema["properties"][member]
                self.assertEqual(prop["type"], "integer")
                self.assertEqual((prop["minimum"], prop["maximum"], prop["default"]),
                                 (low, high, default))
        validator = jsonschema.Draft202012Validator(schema)
        document = TYPES["agent.runtime"]["document"]
        for member, (low, high, _) in RUNTIME.items():
            for value, valid in ((low, True), (high, True), (low - 1, False), (high + 1, False)):
                with self.subTest(f"{member}={value}"):
                    self.assertEqual(validator.is_valid({**document, member: value}), valid)

    def test_lifecycle_bounds_and_defaults(self):
        schema = TYPES["agent.plugin-lifecycle"]["schema"]
        for class_name, cap in LIFECYCLE_CAPS.items():
            with self.subTest(class_name):
                props = schema["properties"][class_name]["properties"]
                self.assertEqual(props["deferral_cap_seconds"]["minimum"], 0)
                self.assertEqual(props["deferral_cap_seconds"]["default"], cap)
                grace = props["stop_grace_seconds"]
                self.assertEqual((grace["minimum"], grace["maximum"], grace["default"]),
                                 (1, 3600, 60))

    def test_power_event_defaults(self):
        schema = TYPES["agent.power-events"]["schema"]
        for event in ("sleep", "suspend", "hibernate"):
            with self.subTest(event):
                node = resolve(schema, schema["properties"][event])
                self.assertEqual(node["default"], STOP_POLICY)
                items = resolve(schema, node["properties"]["keep_running_plugins"])["items"]
                self.assertEqual(items, {"type": "string", "minLength": 1})
        screen_off = schema["properties"]["screen_off"]
        self.assertEqual(screen_off["default"], {"stop_plugins": False, "notify_backend": True})

    def test_autostart_names_must_not_be_empty(self):
        entry = TYPES["agent.plugins"]
        validator = jsonschema.Draft202012Validator(entry["schema"])
        self.assertTrue(validator.is_valid({"autostart": []}))
        self.assertFalse(validator.is_valid({"autostart": [""]}))
        self.assertFalse(validator.is_valid({"autostart": ["a"], "extra": 1}))


if __name__ == "__main__":
    unittest.main()
