// The plugins' YAML library as a reference for the agent's own reader: every argument is a YAML
// document of one mapping with the key "v", and for each the program prints one JSON line saying
// what that key reads as, decoded once into a value of any type and once into an int64 field:
//
//	{"value":{"kind":"int","text":"8"},"int64":{"kind":"int","text":"8"}}
//
// A kind is "null", "bool", "int", "float", "string", "other" (a type this table does not know,
// such as a time) or "error" (the text is then the library's message). Floats are written with
// the fewest digits that read back to the same value ("+Inf", "NaN" for the specials).
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"strconv"

	"gopkg.in/yaml.v3"
)

type reading struct {
	Kind string `json:"kind"`
	Text string `json:"text"`
}

type line struct {
	Value reading `json:"value"`
	Int64 reading `json:"int64"`
}

func describe(value any) reading {
	switch v := value.(type) {
	case nil:
		return reading{"null", ""}
	case bool:
		return reading{"bool", strconv.FormatBool(v)}
	case int:
		return reading{"int", strconv.Itoa(v)}
	case int64:
		return reading{"int", strconv.FormatInt(v, 10)}
	case uint64:
		return reading{"int", strconv.FormatUint(v, 10)}
	case float64:
		return reading{"float", strconv.FormatFloat(v, 'g', -1, 64)}
	case string:
		return reading{"string", v}
	default:
		return reading{"other", fmt.Sprintf("%T %v", v, v)}
	}
}

func main() {
	out := json.NewEncoder(os.Stdout)
	for _, document := range os.Args[1:] {
		var loose struct {
			V any `yaml:"v"`
		}
		var typed struct {
			V int64 `yaml:"v"`
		}
		var result line
		if err := yaml.Unmarshal([]byte(document), &loose); err != nil {
			result.Value = reading{"error", err.Error()}
		} else {
			result.Value = describe(loose.V)
		}
		if err := yaml.Unmarshal([]byte(document), &typed); err != nil {
			result.Int64 = reading{"error", err.Error()}
		} else {
			result.Int64 = reading{"int", strconv.FormatInt(typed.V, 10)}
		}
		if err := out.Encode(result); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
}
