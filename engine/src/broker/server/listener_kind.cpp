/*
 * Picks the fixed log texts for a listener kind out of five constant tables, one of which serves
 * both cluster kinds. The tables are compile-time constants with static storage, so the returned
 * reference stays valid for the whole program and tasks on different threads can read it without a
 * lock. Nothing is formatted here: a "{}" is left for whoever logs the line to fill in.
 */
#include "broker/server/listener_kind.hpp"

namespace quenlo::broker::server {

// The tables are filled by position, in the field order of ListenerTexts. Two swapped texts would
// still compile and only show up as wrong log lines, so a new or moved field has to be followed in
// every table.
const ListenerTexts& texts_of(ListenerKind kind) {
    // The flag and the text before it go together: with true the peer is logged as a field and the
    // text has no "{}", with false the text needs one.
    static constexpr ListenerTexts kTcp{"TCP",
                                        "New TCP connection",
                                        true,
                                        "Connection rejected from {}: resource limits exceeded",
                                        "TCP accept error: {}",
                                        "TCP accept task shutting down",
                                        "Client handler finished",
                                        "Client handler error: {}"};
    static constexpr ListenerTexts kTls{"TLS",
                                        "New TLS connection from {}",
                                        false,
                                        "TLS connection rejected from {}: resource limits exceeded",
                                        "TLS accept error: {}",
                                        "TLS accept task shutting down",
                                        "Client handler finished",
                                        "Client handler error: {}"};
    // The only table whose handler lines name their listener; the others say just "Client
    // handler".
    static constexpr ListenerTexts kCluster{"Cluster",
                                            "New Cluster connection",
                                            true,
                                            "Cluster connection rejected from {}: resource limits exceeded",
                                            "Cluster accept error: {}",
                                            "Cluster accept task shutting down",
                                            "Cluster client handler finished",
                                            "Cluster client handler error: {}"};
    static constexpr ListenerTexts kWebSocket{"WebSocket",
                                              "New WebSocket connection from {}",
                                              false,
                                              "WebSocket connection rejected from {}: resource limits exceeded",
                                              "WebSocket accept error: {}",
                                              "WebSocket accept task shutting down",
                                              "Client handler finished",
                                              "Client handler error: {}"};
    // The finished text has a "{}" only in this table, so code that logs it has to cope with both
    // forms.
    static constexpr ListenerTexts kWebSocketTls{"WebSocket TLS",
                                                 "New WebSocket TLS connection from {}",
                                                 false,
                                                 "WebSocket TLS connection rejected from {}: resource limits exceeded",
                                                 "WebSocket TLS accept error: {}",
                                                 "WebSocket TLS accept task shutting down",
                                                 "Client handler finished: {}",
                                                 "Client handler error: {}"};
    // Without a default label, compilers that check switches over enums can warn when a new kind
    // is added but not handled here.
    switch (kind) {
        case ListenerKind::Tcp: return kTcp;
        case ListenerKind::Tls: return kTls;
        case ListenerKind::Cluster:
        // The log lines therefore do not tell a cluster listener with TLS from one without.
        case ListenerKind::ClusterTls: return kCluster;
        case ListenerKind::WebSocket: return kWebSocket;
        case ListenerKind::WebSocketTls: return kWebSocketTls;
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast; without
    // it the function would end with no return value, which is undefined.
    return kTcp;
}

}  // namespace quenlo::broker::server
