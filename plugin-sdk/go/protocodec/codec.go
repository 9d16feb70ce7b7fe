// Package protocodec makes gRPC encode and decode messages with the protobuf API that
// protoc-gen-go generates today; a Go program built on Debian's packages imports it for its side
// effect.
package protocodec

import (
	"fmt"

	"google.golang.org/grpc/encoding"
	// Registers gRPC's own codec, which this one then replaces: a package's imports are
	// initialised before it.
	_ "google.golang.org/grpc/encoding/proto"
	"google.golang.org/protobuf/proto"
)

// protoCodec replaces gRPC's default codec of the same name. That one encodes through
// github.com/golang/protobuf, and Debian's grpc package brings version 1.3 of it
// (golang-github-golang-protobuf-1-3-dev), which predates the protobuf API that protoc-gen-go
// generates today: decoding the first answer panics with "protobuf tag not enough fields in
// RegisterResponse.state". This codec goes through google.golang.org/protobuf, which the
// generated code is made for, whichever version of the older package is installed.
type protoCodec struct{}

func (protoCodec) Marshal(v interface{}) ([]byte, error) {
	message, ok := v.(proto.Message)
	if !ok {
		return nil, fmt.Errorf("cannot encode %T: not a protobuf message", v)
	}
	return proto.Marshal(message)
}

func (protoCodec) Unmarshal(data []byte, v interface{}) error {
	message, ok := v.(proto.Message)
	if !ok {
		return fmt.Errorf("cannot decode into %T: not a protobuf message", v)
	}
	return proto.Unmarshal(data, message)
}

func (protoCodec) Name() string { return "proto" }

func init() { encoding.RegisterCodec(protoCodec{}) }
