// The Go example plugin of docs/writing-plugins.md. It registers with its one-time password,
// reads a setting of its own through the agent, serves "run" on its control exchange (the method
// a scheduled or on-demand "run_goexample" command calls), reports itself busy while a run lasts,
// publishes an event for every run, and logs the plugins it sees become ready. It exits when the
// agent ends its session.
package main

import (
	"context"
	"fmt"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"

	// Decodes the answers with the protobuf API the generated code is made for.
	_ "belmoric-agent/plugin-sdk/go/protocodec"
	pb "belmoric-agent/plugin-sdk/proto/plugin"
	"google.golang.org/grpc/metadata"
	"gopkg.in/yaml.v3"
)

const (
	pluginName    = "goexample"
	pluginVersion = "1.0.0"
	// Requests for a plugin reach it on the exchange named after it; the on-demand topic
	// "<method>_<plugin>" on "api.v1.ondemand" starts the plugin if need be and calls <method>
	// there.
	controlExchange = pluginName + ".v1.control"
	// Its own events, on a publish/subscribe exchange: a publication where nobody subscribes
	// reaches nobody.
	eventExchange   = pluginName + ".v1.event"
	greetingKey     = pluginName + ".greeting"
	defaultGreeting = "hello"
)

type plugin struct {
	agent    pb.PluginServiceClient
	rpc      *rpcStream
	id       string
	greeting string

	workMu sync.Mutex // orders the busy and idle reports
	runs   int        // runs started, guarded by workMu
	active int        // runs under way, guarded by workMu
}

func main() {
	// Once the agent has gone, a write to the session must fail rather than end the process.
	signal.Ignore(syscall.SIGPIPE)
	// The stop of a busy plugin begins with SIGTERM, a request to finish; the runs under way do,
	// and the end of the session follows. By default it would end the process at once.
	finish := make(chan os.Signal, 1)
	signal.Notify(finish, syscall.SIGTERM)
	go func() {
		for range finish {
			logRecord("info", "asked to finish; the runs under way go on", nil)
		}
	}()
	if err := run(); err != nil {
		logRecord("error", "go example plugin failed", map[string]interface{}{"error": err.Error()})
		os.Exit(1)
	}
}

func run() error {
	session, err := openSession()
	if err != nil {
		return err
	}
	conn, err := dialAgent(session)
	if err != nil {
		return err
	}
	defer conn.Close()
	p := &plugin{agent: pb.NewPluginServiceClient(conn)}

	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	registered, err := p.agent.Register(ctx, &pb.RegisterRequest{
		Otp:      os.Getenv("BELMORIC_AGENT_OTP"),
		Manifest: &pb.PluginManifest{Name: pluginName, Version: pluginVersion},
	})
	if err != nil {
		return fmt.Errorf("Register: %w", err)
	}
	p.id = registered.GetAssignedId()
	// Every later call presents the instance secret.
	ctx = metadata.AppendToOutgoingContext(ctx, "x-plugin-secret", registered.GetInstanceSecret())

	if err := p.watchReadyPlugins(ctx); err != nil {
		return err
	}
	if p.rpc, err = openRPCStream(ctx, p.agent); err != nil {
		return err
	}
	if err := p.rpc.Serve(ctx, controlExchange, "run", p.handleRun); err != nil {
		return err
	}
	// The answer also shows the stream admitted, so that requests routed to the plugin once it
	// is ready find it.
	p.greeting = p.readGreeting(ctx)

	if _, err := p.agent.NotifyReady(ctx, &pb.NotifyReadyRequest{}); err != nil {
		return fmt.Errorf("NotifyReady: %w", err)
	}
	logRecord("info", "go example plugin ready", map[string]interface{}{
		"assigned_id": p.id, "greeting": p.greeting})

	// A stop closes the session; the agent gives a plugin ten seconds to exit after that. A
	// stream that ends before is the agent's to recover: it restarts a plugin whose RPC stream
	// stays closed.
	select {
	case <-session.CloseChan():
	case <-p.rpc.Done():
		if !session.IsClosed() {
			logRecord("warn", "rpc stream ended", map[string]interface{}{"error": p.rpc.Err().Error()})
		}
		<-session.CloseChan()
	}
	logRecord("info", "session ended, exiting", nil)
	return nil
}

// watchReadyPlugins logs every "ready." event the agent publishes on "plugin.v1.event". The
// Receive stream carries the messages of all of the plugin's subscriptions; a subscription does
// not outlive it.
func (p *plugin) watchReadyPlugins(ctx context.Context) error {
	messages, err := p.agent.Receive(ctx, &pb.ReceiveRequest{})
	if err != nil {
		return fmt.Errorf("Receive: %w", err)
	}
	// The topic is a prefix: "ready." receives "ready." followed by any instance identity.
	if _, err := p.agent.Subscribe(ctx, &pb.SubscribeRequest{
		Exchange: "plugin.v1.event", Topic: "ready."}); err != nil {
		return fmt.Errorf("Subscribe: %w", err)
	}
	go func() {
		for {
			message, err := messages.Recv()
			if err != nil {
				logRecord("debug", "receive stream ended", map[string]interface{}{"error": err.Error()})
				return
			}
			logRecord("info", "plugin ready", map[string]interface{}{
				"instance": strings.TrimPrefix(message.GetTopic(), "ready.")})
		}
	}()
	return nil
}

// readGreeting reads the plugin's setting through the agent's configuration service, which
// answers with the value as YAML.
func (p *plugin) readGreeting(ctx context.Context) string {
	value, err := p.rpc.Request(ctx, "config.v1.service", "get",
		map[string]string{"X-Config-Key": greetingKey}, nil)
	if err != nil {
		// A key nobody set is an answer like any other: "config key not found".
		logRecord("debug", "greeting not configured", map[string]interface{}{
			"setting": greetingKey, "error": err.Error()})
		return defaultGreeting
	}
	var greeting string
	if err := yaml.Unmarshal(value, &greeting); err != nil || greeting == "" {
		logRecord("warn", "greeting unusable", map[string]interface{}{
			"setting": greetingKey, "value": string(value)})
		return defaultGreeting
	}
	return greeting
}

// handleRun is one run: the plugin is busy while it lasts, so that the agent neither upgrades nor
// stops it in the middle without the grace of the "job" class. Each run publishes "run.done" on
// the plugin's event exchange with the request's payload.
func (p *plugin) handleRun(ctx context.Context, request *pb.RpcCall) ([]byte, error) {
	n, err := p.beginWork(ctx)
	if err != nil {
		return nil, err
	}
	defer p.endWork(ctx)
	// "__source" names the requester. An on-demand command comes from the agent's plugin
	// runtime, with the command's publisher in "bus_source".
	attributes := map[string]interface{}{"run": n, "requested_by": request.GetMetadata()["__source"]}
	if publisher, ok := request.GetMetadata()["bus_source"]; ok {
		attributes["published_by"] = publisher
	}
	logRecord("info", "run requested", attributes)

	if _, err := p.agent.Publish(ctx, &pb.PublishRequest{
		Exchange: eventExchange,
		Message:  &pb.BusMessage{Topic: "run.done", Payload: request.GetPayload()},
	}); err != nil {
		return nil, fmt.Errorf("Publish: %w", err)
	}
	return []byte(fmt.Sprintf("%s, run %d done", p.greeting, n)), nil
}

// beginWork counts a run in; the first of concurrent runs reports the plugin busy.
func (p *plugin) beginWork(ctx context.Context) (int, error) {
	p.workMu.Lock()
	defer p.workMu.Unlock()
	if p.active == 0 {
		if err := p.reportWorkload(ctx, pb.WorkloadState_WORKLOAD_STATE_BUSY); err != nil {
			return 0, err
		}
	}
	p.active++
	p.runs++
	return p.runs, nil
}

// endWork counts a run out; the last one reports the plugin idle.
func (p *plugin) endWork(ctx context.Context) {
	p.workMu.Lock()
	defer p.workMu.Unlock()
	p.active--
	if p.active == 0 {
		if err := p.reportWorkload(ctx, pb.WorkloadState_WORKLOAD_STATE_IDLE); err != nil {
			logRecord("warn", "idle report failed", map[string]interface{}{"error": err.Error()})
		}
	}
}

func (p *plugin) reportWorkload(ctx context.Context, state pb.WorkloadState) error {
	_, err := p.agent.ReportWorkloadState(ctx, &pb.ReportWorkloadStateRequest{
		State: state, WorkloadClass: "job", Detail: "run"})
	if err != nil {
		return fmt.Errorf("ReportWorkloadState: %w", err)
	}
	return nil
}
