package main

import (
	"encoding/json"
	"os"
	"sync"
)

var logMu sync.Mutex

// logRecord writes one record for the agent's log: a JSON object on a line of its own on standard
// error, with the level, the message and the attributes as members.
func logRecord(level, message string, attributes map[string]interface{}) {
	record := map[string]interface{}{}
	for key, value := range attributes {
		record[key] = value
	}
	record["level"] = level
	record["msg"] = message
	line, err := json.Marshal(record)
	if err != nil {
		line, _ = json.Marshal(map[string]string{"level": "error", "msg": "unloggable record",
			"error": err.Error()})
	}
	logMu.Lock()
	defer logMu.Unlock()
	os.Stderr.Write(append(line, '\n'))
}
