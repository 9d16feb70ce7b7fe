package main

import (
	"context"
	"errors"
	"fmt"
	"strconv"
	"sync"

	pb "belmoric-agent/plugin-sdk/proto/plugin"
)

// handler serves one method of an exchange: the agent routes a request to it (AGENT_REQUEST) and
// sends the requester what it returns. An error reaches the requester as the handler's failure.
type handler func(ctx context.Context, request *pb.RpcCall) ([]byte, error)

// rpcStream is the plugin's one RPC stream. The plugin's own requests go out as PLUGIN_REQUEST and
// come back as AGENT_RESPONSE with the same request id; requests for the plugin's handlers come in
// as AGENT_REQUEST and go back as PLUGIN_RESPONSE.
type rpcStream struct {
	agent  pb.PluginServiceClient
	stream pb.PluginService_RpcStreamClient

	// gRPC takes one Send at a time on a stream: the answers of concurrent handlers and the
	// plugin's own requests take turns.
	sendMu sync.Mutex

	mu       sync.Mutex
	handlers map[string]handler          // by handlerKey
	pending  map[string]chan *pb.RpcCall // by request id; each receives at most one answer
	lastID   uint64
	err      error         // why the stream ended; set once, before done closes
	done     chan struct{} // closed when the stream has ended
}

func handlerKey(exchange, method string) string { return exchange + " " + method }

// openRPCStream opens the stream and starts reading it; it lives as long as ctx.
func openRPCStream(ctx context.Context, agent pb.PluginServiceClient) (*rpcStream, error) {
	stream, err := agent.RpcStream(ctx)
	if err != nil {
		return nil, fmt.Errorf("RpcStream: %w", err)
	}
	s := &rpcStream{
		agent:    agent,
		stream:   stream,
		handlers: map[string]handler{},
		pending:  map[string]chan *pb.RpcCall{},
		done:     make(chan struct{}),
	}
	go s.receive(ctx)
	return s, nil
}

// Serve claims a method of an exchange and routes its requests to h. The agent refuses a claim in
// its reply, not with a gRPC status: success false and the reason in error_message.
func (s *rpcStream) Serve(ctx context.Context, exchange, method string, h handler) error {
	key := handlerKey(exchange, method)
	s.mu.Lock()
	s.handlers[key] = h
	s.mu.Unlock()
	reply, err := s.agent.RegisterRpcHandler(ctx, &pb.RegisterRpcHandlerRequest{
		Exchange: exchange, MethodTopic: method})
	if err == nil && !reply.GetSuccess() {
		err = errors.New(reply.GetErrorMessage())
	}
	if err != nil {
		s.mu.Lock()
		delete(s.handlers, key)
		s.mu.Unlock()
		return fmt.Errorf("RegisterRpcHandler %s %s: %w", exchange, method, err)
	}
	return nil
}

// Request calls a method of an exchange through the agent's bus and waits for the answer. The
// agent gives every request of a plugin 5 s; ctx can only end the wait sooner.
func (s *rpcStream) Request(ctx context.Context, exchange, method string,
	metadata map[string]string, payload []byte) ([]byte, error) {
	answer := make(chan *pb.RpcCall, 1)
	s.mu.Lock()
	s.lastID++
	id := strconv.FormatUint(s.lastID, 10)
	s.pending[id] = answer
	s.mu.Unlock()
	defer func() {
		s.mu.Lock()
		delete(s.pending, id)
		s.mu.Unlock()
	}()

	err := s.send(&pb.RpcCall{RequestId: id, CallType: pb.RpcCall_PLUGIN_REQUEST,
		Exchange: exchange, MethodTopic: method, Metadata: metadata, Payload: payload})
	if err != nil {
		return nil, fmt.Errorf("request %s %s: %w", exchange, method, err)
	}
	select {
	case call := <-answer:
		// A request the agent could not even send carries its reason in the metadata alone.
		if text := call.GetError(); text != "" {
			return nil, errors.New(text)
		}
		if text := call.GetMetadata()["__rpc_error"]; text != "" {
			return nil, errors.New(text)
		}
		return call.GetPayload(), nil
	case <-s.done:
		return nil, fmt.Errorf("request %s %s: rpc stream ended: %w", exchange, method, s.err)
	case <-ctx.Done():
		return nil, fmt.Errorf("request %s %s: %w", exchange, method, ctx.Err())
	}
}

// Done is closed when the stream has ended; Err then tells why.
func (s *rpcStream) Done() <-chan struct{} { return s.done }
func (s *rpcStream) Err() error            { return s.err }

func (s *rpcStream) send(call *pb.RpcCall) error {
	s.sendMu.Lock()
	defer s.sendMu.Unlock()
	return s.stream.Send(call)
}

func (s *rpcStream) receive(ctx context.Context) {
	for {
		call, err := s.stream.Recv()
		if err != nil {
			s.err = err
			close(s.done)
			return
		}
		switch call.GetCallType() {
		case pb.RpcCall_AGENT_RESPONSE:
			s.mu.Lock()
			answer := s.pending[call.GetRequestId()]
			delete(s.pending, call.GetRequestId())
			s.mu.Unlock()
			if answer != nil {
				answer <- call
			}
		case pb.RpcCall_AGENT_REQUEST:
			// Each on its own goroutine: a slow handler holds up no other request.
			go s.answer(ctx, call)
		}
	}
}

func (s *rpcStream) answer(ctx context.Context, request *pb.RpcCall) {
	s.mu.Lock()
	h := s.handlers[handlerKey(request.GetExchange(), request.GetMethodTopic())]
	s.mu.Unlock()
	response := &pb.RpcCall{RequestId: request.GetRequestId(), CallType: pb.RpcCall_PLUGIN_RESPONSE}
	if h == nil {
		response.Error = "no handler for " + request.GetExchange() + " " + request.GetMethodTopic()
	} else if payload, err := h(ctx, request); err != nil {
		response.Error = err.Error()
	} else {
		response.Payload = payload
	}
	if err := s.send(response); err != nil {
		logRecord("warn", "answer not sent", map[string]interface{}{
			"request": request.GetRequestId(), "error": err.Error()})
	}
}
