// plcctl built without libmosquitto or protobuf-c (the Windows build):
// --mqtt is refused while the command line is read, before anything starts.
#include "host/mqtt_edge_node.h"

namespace host {

bool mqtt_built_in() { return false; }

std::string mqtt_url_problem(const std::string&) {
  return "not available in this build of plcctl (it was built without libmosquitto and protobuf-c)";
}

bool parse_mqtt_url(const std::string& url, MqttEndpoint*, std::string* error) {
  if (error != nullptr) *error = mqtt_url_problem(url);
  return false;
}

std::unique_ptr<Service> make_mqtt_edge_node(const MqttOptions&, std::string* error) {
  if (error != nullptr) *error = "--mqtt: " + mqtt_url_problem("");
  return nullptr;
}

}  // namespace host
