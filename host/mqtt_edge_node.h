// plcctl run --mqtt URL --sparkplug GROUP/NODE: the PLC as a Sparkplug B
// edge node on an MQTT broker (host/sparkplug.h holds the messages), on one
// thread of its own that owns the connection (libmosquitto, driven by that
// thread alone), never the PLC's cycle thread and never waited for by it.
//
//   connect   the death certificate (NDEATH, bdSeq) is the connection's
//             will; once the broker accepts: subscribe to NCMD, then the
//             birth (NBIRTH) from the newest traced cycle
//   data      every interval, the newest snapshot of the run against what
//             was sent: the changed metrics as one NDATA (none when nothing
//             changed); the PLC's figures about once a second
//   commands  an NCMD is one batch for RunMonitor::submit (forces noted in
//             the log as Modbus and the web note theirs), not waited for:
//             the next NDATA shows the change; read-only refuses them and
//             says so in the log; a rebirth sends a new NBIRTH
//   lost      the broker gone: reconnect with backoff (0.1 s doubling to
//             10 s), a new bdSeq, a new birth with seq 0; what changed
//             meanwhile is dropped, counted (MQTT/Changes Dropped)
//   stop      an NDEATH of its own, then a clean disconnect, within about
//             a second; the thread ends
// Built where libmosquitto and protobuf-c are found; elsewhere --mqtt says
// it is not available in this build.
#pragma once

#include <memory>
#include <string>

#include "host/service.h"

namespace host {

struct MqttOptions {
  std::string url;          // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
  std::string node_id;      // GROUP/NODE
  std::string ca_file;      // mqtts: the CA that signed the broker's certificate
  std::string cert_file;    // client certificate and key, both or neither
  std::string key_file;
  std::string user;
  std::string password_file;  // the password on its first line
  int interval_ms = 100;      // NDATA at most this often
  bool read_only = false;     // NCMD writes refused
};

struct MqttEndpoint {
  bool tls = false;
  std::string host;  // default 127.0.0.1
  int port = 0;      // default 1883, or 8883 with TLS
};

bool mqtt_built_in();
// Checks --mqtt's value: empty when it is one, else why not.
std::string mqtt_url_problem(const std::string& url);
bool parse_mqtt_url(const std::string& url, MqttEndpoint* endpoint, std::string* error);
// The service for checked options; null with *error when they do not go together.
std::unique_ptr<Service> make_mqtt_edge_node(const MqttOptions& options, std::string* error);

}  // namespace host
