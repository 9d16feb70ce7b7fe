/*
 * Holds four JSON Schema texts as compile-time constants and hands each one out as a std::string
 * through its own function. Nothing here parses the text, so a slip in the JSON compiles and shows
 * up only when a consumer reads it. The four share one frame: a closed top-level object, where an
 * unknown key fails validation, and whose listed properties are all required. The defaults are
 * annotations in JSON Schema terms: a validator does not insert them into a document that omits a
 * value.
 */
#include "internal/modules/agent_config/schemas.h"

#include <string_view>

namespace belmoric::agent_config {

namespace {

// The raw-string delimiter "json" lets the text hold quotes, backslashes and parentheses
// unescaped; only the sequence of a closing parenthesis, json and a quote would end it early. The
// key "autostart" must be present, but its array may be empty, so {"autostart": []} passes and {}
// fails. An empty name fails on minLength, while a repeated name passes because uniqueItems is not
// set.
constexpr std::string_view kPlugins = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "agent.plugins",
  "description": "Plugins the agent starts by itself.",
  "type": "object",
  "additionalProperties": false,
  "required": ["autostart"],
  "properties": {
    "autostart": {
      "description": "Plugins started when the agent starts and kept running by the periodic reconciliation. Do not list plugins whose start mode is on-demand: they are launched for each command.",
      "type": "array",
      "items": {"type": "string", "minLength": 1},
      "default": ["database", "api-gateway", "auditor", "monitoring"]
    }
  }
})json";

// All five timings are required, so a document that changes one value still has to carry the other
// four. The bounds are inclusive: a heartbeat of 5 or 3600 passes, 4 or 3601 fails. In this draft
// "integer" means a number without a fractional part, so 30.0 passes and 30.5 does not; a reader
// must therefore cope with a value that arrives in floating-point form. Only the connect jitter
// may be 0, which leaves no window for a random delay.
constexpr std::string_view kRuntime = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "agent.runtime",
  "description": "Timings of the agent and its plugins, in seconds.",
  "type": "object",
  "additionalProperties": false,
  "required": [
    "heartbeat_interval_seconds",
    "plugin_start_timeout_seconds",
    "rpc_default_timeout_seconds",
    "manifest_interval_seconds",
    "manifest_connect_jitter_seconds"
  ],
  "properties": {
    "heartbeat_interval_seconds": {
      "description": "Interval of plugin heartbeats. Plugins started after the change use it; running plugins take it when they restart.",
      "type": "integer",
      "minimum": 5,
      "maximum": 3600,
      "default": 30
    },
    "plugin_start_timeout_seconds": {
      "description": "How long a plugin launch waits for the plugin to register. Applies to launches after the change.",
      "type": "integer",
      "minimum": 5,
      "maximum": 600,
      "default": 60
    },
    "rpc_default_timeout_seconds": {
      "description": "Default time-out of requests. Read when the agent starts, so it takes effect after an agent restart.",
      "type": "integer",
      "minimum": 1,
      "maximum": 300,
      "default": 10
    },
    "manifest_interval_seconds": {
      "description": "Interval of the configuration-sync manifest heartbeat; the gateway reads it again on every cycle.",
      "type": "integer",
      "minimum": 30,
      "maximum": 3600,
      "default": 330
    },
    "manifest_connect_jitter_seconds": {
      "description": "Window of the random delay before the manifest sent on connect, which spreads waves of reconnecting agents; scale it with the size of the fleet.",
      "type": "integer",
      "minimum": 0,
      "maximum": 600,
      "default": 60
    }
  }
})json";

// The six events are required, but the fields inside each policy are not: "sleep": {} is valid and
// leaves every field to the reader's own defaults. Three events share stopPolicy and two share
// notifyPolicy, so an edit under $defs changes all events that refer to it. "screen_off" is
// written out because its stop_plugins defaults to false and it has no keep_running_plugins, which
// its closed object rejects. Keywords beside $ref, such as default, count in draft 2020-12,
// whereas drafts up to 7 ignore them.
constexpr std::string_view kPowerEvents = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "agent.power-events",
  "description": "What happens to plugins and the backend on power and screen changes.",
  "type": "object",
  "additionalProperties": false,
  "required": ["sleep", "suspend", "hibernate", "resume", "screen_off", "screen_on"],
  "$defs": {
    "plugins": {
      "type": "array",
      "items": {"type": "string", "minLength": 1}
    },
    "stopPolicy": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "keep_running_plugins": {
          "description": "Plugins left running when the others are stopped.",
          "$ref": "#/$defs/plugins",
          "default": []
        },
        "stop_plugins": {
          "description": "Stop the plugins before the transition.",
          "type": "boolean",
          "default": true
        },
        "notify_backend": {
          "description": "Tell the backend about the transition.",
          "type": "boolean",
          "default": true
        }
      },
      "default": {"keep_running_plugins": [], "stop_plugins": true, "notify_backend": true}
    },
    "notifyPolicy": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "notify_backend": {
          "description": "Tell the backend about the event.",
          "type": "boolean",
          "default": true
        }
      },
      "default": {"notify_backend": true}
    }
  },
  "properties": {
    "sleep": {
      "description": "Policy for modern standby (sleep).",
      "$ref": "#/$defs/stopPolicy",
      "default": {"keep_running_plugins": [], "stop_plugins": true, "notify_backend": true}
    },
    "suspend": {
      "description": "Policy for traditional sleep (suspend).",
      "$ref": "#/$defs/stopPolicy",
      "default": {"keep_running_plugins": [], "stop_plugins": true, "notify_backend": true}
    },
    "hibernate": {
      "description": "Policy for hibernation.",
      "$ref": "#/$defs/stopPolicy",
      "default": {"keep_running_plugins": [], "stop_plugins": true, "notify_backend": true}
    },
    "resume": {
      "description": "Policy for every resume event.",
      "$ref": "#/$defs/notifyPolicy",
      "default": {"notify_backend": true}
    },
    "screen_off": {
      "description": "Policy for the screen turning off.",
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "stop_plugins": {
          "description": "Stop the plugins when the screen turns off.",
          "type": "boolean",
          "default": false
        },
        "notify_backend": {
          "description": "Tell the backend that the screen turned off.",
          "type": "boolean",
          "default": true
        }
      },
      "default": {"stop_plugins": false, "notify_backend": true}
    },
    "screen_on": {
      "description": "Policy for the screen turning on.",
      "$ref": "#/$defs/notifyPolicy",
      "default": {"notify_backend": true}
    }
  }
})json";

// The three classes repeat the same two fields because their deferral defaults differ: 0, 900 (15
// minutes) and 14400 (4 hours). A cap of 0 is the longest deferral, not the shortest, so code that
// compares caps has to treat it apart from the other values. The cap has no maximum, while the
// stop grace must lie between 1 and 3600. Each object's own default repeats the defaults of its
// fields, so both places must change together.
constexpr std::string_view kLifecycle = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "agent.plugin-lifecycle",
  "description": "How long busy work of each workload class holds off plugin upgrades and stops.",
  "type": "object",
  "additionalProperties": false,
  "required": ["interactive-session", "job", "critical-job"],
  "properties": {
    "interactive-session": {
      "description": "Interactive sessions: changes wait until the sessions end (a cap of 0 means uncapped).",
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "deferral_cap_seconds": {
          "description": "Longest deferral of a change; 0 means uncapped.",
          "type": "integer",
          "minimum": 0,
          "default": 0
        },
        "stop_grace_seconds": {
          "description": "How long a stop waits for busy work to finish.",
          "type": "integer",
          "minimum": 1,
          "maximum": 3600,
          "default": 60
        }
      },
      "default": {"deferral_cap_seconds": 0, "stop_grace_seconds": 60}
    },
    "job": {
      "description": "Jobs: a bounded deferral. Workload classes the agent does not know take these values.",
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "deferral_cap_seconds": {
          "description": "Longest deferral of a change; 0 means uncapped.",
          "type": "integer",
          "minimum": 0,
          "default": 900
        },
        "stop_grace_seconds": {
          "description": "How long a stop waits for busy work to finish.",
          "type": "integer",
          "minimum": 1,
          "maximum": 3600,
          "default": 60
        }
      },
      "default": {"deferral_cap_seconds": 900, "stop_grace_seconds": 60}
    },
    "critical-job": {
      "description": "Critical jobs: a long deferral for work that must not be interrupted, such as backups.",
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "deferral_cap_seconds": {
          "description": "Longest deferral of a change; 0 means uncapped.",
          "type": "integer",
          "minimum": 0,
          "default": 14400
        },
        "stop_grace_seconds": {
          "description": "How long a stop waits for busy work to finish.",
          "type": "integer",
          "minimum": 1,
          "maximum": 3600,
          "default": 60
        }
      },
      "default": {"deferral_cap_seconds": 14400, "stop_grace_seconds": 60}
    }
  }
})json";

}  // namespace

std::string PluginsSchema() {
  // The std::string constructor that takes a string_view is explicit, hence the spelled-out
  // conversion; it copies by length and needs no terminating null.
  return std::string(kPlugins);
}
std::string RuntimeSchema() {
  return std::string(kRuntime);
}
std::string PowerEventsSchema() {
  return std::string(kPowerEvents);
}
std::string LifecycleSchema() {
  return std::string(kLifecycle);
}

}  // namespace belmoric::agent_config
