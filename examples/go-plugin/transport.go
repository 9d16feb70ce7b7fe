package main

import (
	"context"
	"io"
	"net"
	"os"

	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"
)

// stdio is the byte stream the agent gave us: it writes to our standard input and reads our
// standard output.
type stdio struct {
	io.Reader
	io.Writer
}

func (stdio) Close() error {
	inErr := os.Stdin.Close()
	if err := os.Stdout.Close(); err != nil {
		return err
	}
	return inErr
}

// openSession starts the yamux session on standard input and output. The agent is the yamux
// client, so this side is the server; the library answers the agent's keep-alive pings.
func openSession() (*yamux.Session, error) {
	return yamux.Server(stdio{os.Stdin, os.Stdout}, yamux.DefaultConfig())
}

// dialAgent makes the gRPC channel to the agent. Its one connection is a stream that this side
// opens on the session (the agent never opens one); should the connection break, gRPC dials
// again and gets a new stream. The agent serves no TLS on it: the pipes are private to the two
// processes.
func dialAgent(session *yamux.Session) (*grpc.ClientConn, error) {
	return grpc.Dial("belmoric-agent",
		grpc.WithInsecure(),
		grpc.WithContextDialer(func(context.Context, string) (net.Conn, error) {
			return session.Open()
		}))
}
