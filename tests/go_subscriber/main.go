// A plugin for the tests written with gRPC-Go and nothing of the agent's own but the protocol: a
// client independent of the agent's gRPC library. It subscribes to its own exchange, stops reading
// its Receive stream while it floods that exchange with megabyte messages, and reads again once
// the file "resume" appears beside it and five seconds more have passed, long after the agent has
// reset the stream. It logs how the stream ended, then opens a new one, subscribes again and logs
// the first message that comes on it.
package main

import (
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"time"

	_ "belmoric-agent/plugin-sdk/go/protocodec"
	pb "belmoric-agent/plugin-sdk/proto/plugin"
	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/status"
)

const (
	name     = "gostall"
	exchange = name + ".v1.event"
)

type stdio struct {
	io.Reader
	io.Writer
}

func (stdio) Close() error { return os.Stdin.Close() }

func main() {
	if err := run(); err != nil {
		say("error", "stalled subscriber failed", map[string]interface{}{"error": err.Error()})
		os.Exit(1)
	}
}

// say writes one record for the agent's log, a JSON line on standard error.
func say(level, message string, attributes map[string]interface{}) {
	record := map[string]interface{}{"level": level, "msg": message}
	for key, value := range attributes {
		record[key] = value
	}
	line, _ := json.Marshal(record)
	os.Stderr.Write(append(line, '\n'))
}

func run() error {
	session, err := yamux.Server(stdio{os.Stdin, os.Stdout}, yamux.DefaultConfig())
	if err != nil {
		return err
	}
	conn, err := grpc.Dial("belmoric-agent", grpc.WithInsecure(),
		grpc.WithContextDialer(func(context.Context, string) (net.Conn, error) { return session.Open() }))
	if err != nil {
		return err
	}
	agent := pb.NewPluginServiceClient(conn)
	ctx := context.Background()
	registered, err := agent.Register(ctx, &pb.RegisterRequest{
		Otp:      os.Getenv("BELMORIC_AGENT_OTP"),
		Manifest: &pb.PluginManifest{Name: name, Version: "1.0.0"},
	})
	if err != nil {
		return fmt.Errorf("Register: %w", err)
	}
	ctx = metadata.AppendToOutgoingContext(ctx, "x-plugin-secret", registered.GetInstanceSecret())
	if _, err := agent.NotifyReady(ctx, &pb.NotifyReadyRequest{}); err != nil {
		return fmt.Errorf("NotifyReady: %w", err)
	}

	stalled, err := subscribe(ctx, agent, "bulk")
	if err != nil {
		return err
	}
	payload := make([]byte, 1<<20)
	for i := 0; i < 64; i++ {
		if err := publish(ctx, agent, "bulk", payload); err != nil {
			return err
		}
	}
	say("info", "flooded", nil)
	resume := filepath.Join(filepath.Dir(os.Args[0]), "resume")
	for {
		if _, err := os.Stat(resume); err == nil {
			break
		}
		time.Sleep(50 * time.Millisecond)
	}
	time.Sleep(5 * time.Second)
	received := 0
	for {
		if _, err := stalled.Recv(); err != nil {
			ended := status.Convert(err)
			say("info", "receive ended", map[string]interface{}{
				"code": ended.Code().String(), "status": ended.Message(), "received": received})
			break
		}
		received++
	}

	again, err := subscribe(ctx, agent, "again")
	if err != nil {
		return err
	}
	if err := publish(ctx, agent, "again", []byte("heard")); err != nil {
		return err
	}
	message, err := again.Recv()
	if err != nil {
		return fmt.Errorf("Recv on the new stream: %w", err)
	}
	say("info", "received again", map[string]interface{}{
		"on_topic": message.GetTopic(), "payload": string(message.GetPayload())})
	<-session.CloseChan()
	return nil
}

// subscribe opens a Receive stream and subscribes it to the topics of the exchange that begin
// with `topic`.
func subscribe(ctx context.Context, agent pb.PluginServiceClient,
	topic string) (pb.PluginService_ReceiveClient, error) {
	stream, err := agent.Receive(ctx, &pb.ReceiveRequest{})
	if err != nil {
		return nil, fmt.Errorf("Receive: %w", err)
	}
	answer, err := agent.Subscribe(ctx, &pb.SubscribeRequest{Exchange: exchange, Topic: topic})
	if err != nil {
		return nil, fmt.Errorf("Subscribe: %w", err)
	}
	if !answer.GetSuccess() {
		return nil, fmt.Errorf("Subscribe: %s", answer.GetErrorMessage())
	}
	return stream, nil
}

func publish(ctx context.Context, agent pb.PluginServiceClient, topic string, payload []byte) error {
	_, err := agent.Publish(ctx, &pb.PublishRequest{Exchange: exchange,
		Message: &pb.BusMessage{Topic: topic, Payload: payload}})
	if err != nil {
		return fmt.Errorf("Publish: %w", err)
	}
	return nil
}
