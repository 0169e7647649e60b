// plcctl: the reference host. main only wires: it declares the command
// line, parses it into the options of one command, builds the services the
// options ask for, and hands over to the command.
//
//   commands   run (the default: plcctl --cycles 10 is plcctl run --cycles 10)
//              and vars; --lib and --variables belong to plcctl itself and
//              reach it from either command (fallthrough), before or after
//              the command's name
//   the rest   host/run_command.h, host/vars_command.h; failures follow
//              host/errors.h, and a malformed command line exits 2
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/journal.h"
#include "host/library_loader.h"
#include "host/modbus_server.h"
#include "host/mqtt_edge_node.h"
#include "host/run_command.h"
#include "host/service.h"
#include "host/vars_command.h"
#include "host/version_command.h"
#include "host/web_server.h"

namespace {

// Turns the command line into one call of version_command, vars_command or run_command, whose
// result becomes the exit code. Validators return an empty string to accept a value, else the
// message the parse fails with. Options write straight into one CommandLine, and words plcctl does
// not take itself are parsed a second time as run's when no command is named. After the parse,
// main copies the shared library and variables paths into the chosen command's options, and builds
// services for a run only.
const CLI::Validator kNotEmpty(
    [](const std::string& text) { return text.empty() ? std::string("must not be empty") : std::string(); },
    "");

// Checked before a range, which would call a word out of range and lets a
// NaN through (every comparison with it is false).
const CLI::Validator kNumber(
    [](const std::string& text) {
      double value = 0;
      if (!CLI::detail::lexical_cast(text, value) || std::isnan(value)) return "'" + text + "' is not a number";
      return std::isfinite(value) ? std::string() : "'" + text + "' is not a finite number";
    },
    "");

const CLI::Validator kHexPairs(
    [](const std::string& text) {
      // Empty text and odd lengths fail whatever they contain: 0a1B passes as two pairs, abc does
      // not. The cast below is needed because isxdigit is undefined for a negative char.
      bool hex = !text.empty() && text.size() % 2 == 0;
      for (char c : text) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
      return hex ? std::string() : "takes pairs of hexadecimal digits, not '" + text + "'";
    },
    "HEX");

const CLI::Validator kNameValue(
    [](const std::string& text) {
      // Only the first = matters, and something must stand before it: =1 fails with eq at 0, while
      // A= and A=B=C both pass, so an empty value is not refused here.
      const auto eq = text.find('=');
      return eq != std::string::npos && eq > 0 ? std::string() : "takes NAME=VALUE, not '" + text + "'";
    },
    "NAME=VALUE");

// The parse writes here by reference, so this must outlive it. The two paths sit outside run and
// vars because either command may need them.
struct CommandLine {
  std::string library = host::default_library_path();
  std::string variables;
  host::RunOptions run;
  host::VarsOptions vars;
};

void add_run_options(CLI::App* cmd, host::RunOptions& run) {
  cmd->add_option("--ticktime-ms", run.ticktime_ms, "tick period in milliseconds")
      ->check(kNumber)
      ->check(CLI::Range(1, 60000));
  cmd->add_option("--plc-id", run.plc_id, "PLC identity for the retain file, hexadecimal pairs")
      ->check(kHexPairs);
  cmd->add_option("--force", run.forces, "force a variable: NAME=VALUE (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(kNameValue);
  cmd->add_option("--trace", run.traces,
                  "print a row per cycle of this variable, by name or debug index (repeatable;\n"
                  "'globals': every global); without it no row is printed")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(kNotEmpty);
  auto* cycles = cmd->add_option("--cycles", run.cycles, "stop after N traced cycles")
                     ->check(kNumber)
                     ->check(CLI::Range(1, 1000000));
  cmd->add_option("--duration", run.duration_s, "stop after S seconds")
      ->check(kNumber)
      ->check(CLI::Range(0.001, 1e7))
      ->excludes(cycles);
  cmd->add_option("--format", run.format, "line format: table, csv or jsonl")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}))
      ->default_str("table");
  cmd->add_flag("--log", run.log, "print log messages of every level as they arrive");
  cmd->add_flag("--python", run.python, "serve the blocks' Python requests");
  auto* sync = cmd->add_option("--sync-period-ms", run.sync_period_ms,
                               "align the tick to a sync clock of this period")
                   ->check(kNumber)
                   ->check(CLI::Range(1, 60000));
  cmd->add_option("--phase", run.phase, "percent of a sync period a tick comes before the event")
      ->check(kNumber)
      ->check(CLI::Range(0, 10000))
      ->needs(sync);
  cmd->add_option("--rt-priority", run.rt_priority,
                  "run the cycle thread under a real-time policy at this priority (0: normal);\n"
                  "also holds /dev/cpu_dma_latency at 0 where it can")
      ->check(kNumber)
      ->check(CLI::Range(0, 99));
  cmd->add_flag("--low-latency", run.low_latency,
                "hold /dev/cpu_dma_latency at 0 while the PLC runs (no deep CPU sleep)");
  cmd->add_option("--python-timeout", run.python_timeout_s,
                  "seconds one Python evaluation may take before it is interrupted")
      ->check(kNumber)
      ->check(CLI::Range(0.01, 3600.0))
      ->default_str("5");
  cmd->add_option("--summary", run.summary,
                  "the closing summary: text (default), json (on standard error) or json:FILE")
      ->check([](const std::string& text) {
        return text == "text" || text == "json" || (text.rfind("json:", 0) == 0 && text.size() > 5)
                   ? std::string()
                   : "takes text, json or json:FILE, not '" + text + "'";
      });
  cmd->add_flag("--quiet", run.quiet, "no row per cycle on standard output, whatever --trace asks");
  auto* watchdog = cmd->add_option("--watchdog-ms", run.watchdog_ms,
                                   "the task watchdog: a cycle executing longer than this is an overrun")
                       ->check(kNumber)
                       ->check(CLI::Range(0.001, 1e7));
  cmd->add_option("--watchdog-sensitivity", run.watchdog_sensitivity,
                  "overruns in a row that trip the watchdog; one cycle running longer than\n"
                  "--watchdog-ms times this trips it too (default 1)")
      ->check(kNumber)
      ->check(CLI::Range(1, 1000000))
      ->needs(watchdog);
  cmd->add_option("--on-watchdog", run.on_watchdog,
                  "what a trip does: log (count it, go on) or stop (no further cycle, outputs\n"
                  "to their safe values, plcctl ends with exit 3)")
      ->check(CLI::IsMember({"log", "stop"}))
      ->default_str("log")
      ->needs(watchdog);
  cmd->add_option("--cpu", run.cpu, "run the cycle thread on this CPU only (-1: any)")
      ->check(kNumber)
      ->check(CLI::Range(-1, 1023));
  cmd->add_flag("--mlock", run.mlock, "lock this process's memory, present and future, before the start (Linux)");
  auto* modbus = cmd->add_option("--modbus", run.modbus,
                                 "serve the variables over Modbus TCP on [ADDR:]PORT (ADDR default "
                                 "127.0.0.1; port 0: any free one; plcctl vars --modbus shows the map)")
                     ->check(CLI::Validator(host::modbus_option_problem, "[ADDR:]PORT"));
  cmd->add_flag("--modbus-read-only", run.modbus_read_only,
                "refuse every Modbus write (exception 01)")
      ->needs(modbus);
  cmd->add_option("--modbus-word-order", run.modbus_word_order,
                  "the register order of 32- and 64-bit values: high (high word first, the default) or low")
      ->check(CLI::IsMember({"high", "low"}))
      ->needs(modbus);
  cmd->add_option("--modbus-writes", run.modbus_writes,
                  "what a write to a variable's coil does: force (default; the force stays until "
                  "released) or value (sets it once; its force coil forces it)")
      ->check(CLI::IsMember({"force", "value"}))
      ->needs(modbus);
  auto* web = cmd->add_option("--web", run.web,
                              "serve a monitor page and its JSON API on [ADDR:]PORT (default address 127.0.0.1)")
                  ->check(CLI::Validator(
                      [](const std::string& text) {
                        std::string address, why;
                        int port = 0;
                        return host::parse_listen_address(text, &address, &port, &why) ? std::string() : why;
                      },
                      "[ADDR:]PORT"));
  cmd->add_option("--web-token-file", run.web_token_file, "the web monitor's write token, on the file's first line")
      ->check(kNotEmpty)
      ->needs(web);
  cmd->add_flag("--web-read-only", run.web_read_only, "the web monitor refuses every write")->needs(web);
  cmd->add_option("--web-allow-host", run.web_allow_hosts,
                  "a further name the web monitor answers to in the Host header (repeatable; it always "
                  "answers to its address and localhost)")
      ->check(CLI::Validator(
          [](const std::string& name) {
            return host::web_allow_host_name(name) ? std::string()
                                                   : "takes a host name (letters, digits, '.', '-'), not '" + name + "'";
          },
          "NAME"))
      ->needs(web);
  auto* mqtt = cmd->add_option("--mqtt", run.mqtt,
                               "be a Sparkplug B edge node on the MQTT broker at URL (mqtt://HOST[:PORT], "
                               "mqtts://HOST[:PORT]; HOST default 127.0.0.1)")
                   ->check(CLI::Validator(host::mqtt_url_problem, "URL"));
  auto* sparkplug = cmd->add_option("--sparkplug", run.sparkplug, "the edge node's GROUP/NODE (with --mqtt)")
                        ->check(kNotEmpty)
                        ->needs(mqtt);
  mqtt->needs(sparkplug);
  cmd->add_option("--mqtt-ca", run.mqtt_ca, "mqtts: the CA file that signed the broker's certificate")
      ->check(CLI::ExistingFile)
      ->needs(mqtt);
  auto* mqtt_cert = cmd->add_option("--mqtt-cert", run.mqtt_cert, "mqtts: plcctl's client certificate (with --mqtt-key)")
                        ->check(CLI::ExistingFile)
                        ->needs(mqtt);
  auto* mqtt_key = cmd->add_option("--mqtt-key", run.mqtt_key, "mqtts: the client certificate's key")
                       ->check(CLI::ExistingFile)
                       ->needs(mqtt);
  mqtt_cert->needs(mqtt_key);
  mqtt_key->needs(mqtt_cert);
  auto* mqtt_user = cmd->add_option("--mqtt-user", run.mqtt_user, "the MQTT user name")->check(kNotEmpty)->needs(mqtt);
  cmd->add_option("--mqtt-password-file", run.mqtt_password_file, "the MQTT password, on the file's first line")
      ->check(CLI::ExistingFile)
      ->needs(mqtt_user);
  cmd->add_option("--mqtt-interval-ms", run.mqtt_interval_ms,
                  "send changed values at most every MS milliseconds (default 100)")
      ->check(kNumber)
      ->check(CLI::Range(1, 3600000))
      ->needs(mqtt);
  cmd->add_flag("--mqtt-read-only", run.mqtt_read_only, "refuse every NCMD write (noted in the log)")->needs(mqtt);
  cmd->footer(
      "On a terminal without --cycles or --duration: a live view of the variables file's\n"
      "groups of lamps (and a panel of what --trace names). Keys 0-9 and a-z toggle the\n"
      "forces of the first group's lamps (the view shows which), = forces any variable\n"
      "(NAME=VALUE), x releases all forces, q quits. Otherwise, or where the terminal cannot show it,\n"
      "one line per traced cycle on standard output until --cycles, --duration, Ctrl-C, SIGTERM\n"
      "or SIGHUP (with --config, SIGHUP applies the file's forces anew instead).\n"
      "Variables are named in full (RESOURCE.INSTANCE.VARIABLE), by their last parts\n"
      "(VARIABLE, INSTANCE.VARIABLE; a global before a program's reference to it) or\n"
      "by debug index; plcctl vars lists them.");
}

// The default config file of the service (plcctl.service).
constexpr const char* kServiceConfig = "/etc/plcapp/plcctl.conf";

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string unquote(const std::string& text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Checks a config file line by line before CLI11 reads it, so that a bad
// key or value is named with its file and line: every key is an option of
// run, every value one that option takes. Empty when the file is good.
std::string config_problem(const std::string& path) {
  std::ifstream file(path);
  if (!file) return path + ": cannot be read";
  host::RunOptions scratch;
  CLI::App probe;
  add_run_options(&probe, scratch);
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (text[0] == '[') return where + "sections are not used: write run's options at the top level";
    const auto eq = text.find('=');
    if (eq == std::string::npos) return where + "not a key = value line: '" + text + "'";
    const std::string key = unquote(trim(text.substr(0, eq)));
    std::string value = trim(text.substr(eq + 1));
    CLI::Option* option = probe.get_option_no_throw("--" + key);
    if (key.empty() || option == nullptr || key == "config" || key == "help") {
      return where + "unknown key '" + key + "' (the keys are run's long options without the dashes)";
    }
    std::vector<std::string> values;
    if (!value.empty() && value.front() == '[') {
      if (value.back() != ']') return where + "key '" + key + "': an array ends with ']'";
      std::string items = value.substr(1, value.size() - 2);
      for (std::size_t start = 0; start <= items.size();) {
        const auto comma = items.find(',', start);
        const std::string item = trim(items.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) values.push_back(unquote(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      values.push_back(unquote(value));
    }
    for (const std::string& v : values) {
      if (option->get_expected_min() == 0) {  // a flag
        if (v != "true" && v != "false" && v != "1" && v != "0") {
          return where + "key '" + key + "': a flag takes true or false, not '" + v + "'";
        }
        continue;
      }
      try {
        probe.parse(std::vector<std::string>{v, "--" + key});  // CLI11 takes the vector in reverse
      } catch (const CLI::ConversionError& e) {
        return where + "key '" + key + "': " + e.what();
      } catch (const CLI::ValidationError& e) {
        return where + "key '" + key + "': " + e.what();
      } catch (const CLI::ParseError&) {
        // Rules between options (--phase needs --sync-period-ms) are
        // checked with the whole command line.
      }
      probe.clear();
    }
  }
  return "";
}

// The --config FILE (or --config=FILE) of the command line, if any.
std::string config_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) return argv[i + 1];
    if (arg.rfind("--config=", 0) == 0) return arg.substr(9);
  }
  return "";
}

// The forces of the config file at `path` now, for SIGHUP: the file is
// checked as at the start and read alone. Forces given on the command line
// win over the file's, then as at the start.
bool config_forces(const std::string& path, bool forces_on_command_line, std::vector<std::string>* forces,
                   std::string* error) {
  if (forces_on_command_line) {
    *error = "the forces come from the command line (--force), which overrides the config file's";
    return false;
  }
  if (const std::string problem = config_problem(path); !problem.empty()) {
    *error = problem;
    return false;
  }
  host::RunOptions scratch;
  CLI::App probe;
  add_run_options(&probe, scratch);
  probe.set_config("--config");
  try {
    probe.parse(std::vector<std::string>{path, "--config"});  // CLI11 takes the vector in reverse
  } catch (const CLI::ParseError& e) {
    *error = path + ": " + e.what();
    return false;
  }
  *forces = scratch.forces;
  return true;
}

// The services the run's options ask for, started beside the run loop.
std::vector<std::unique_ptr<host::Service>> services_for(const host::RunOptions& run) {
  std::vector<std::unique_ptr<host::Service>> services;
  if (!run.modbus.empty()) {
    host::ModbusServerOptions options;
    options.read_only = run.modbus_read_only;
    options.writes = run.modbus_writes == "value" ? host::ModbusWrites::value : host::ModbusWrites::force;
    host::parse_modbus_word_order(run.modbus_word_order, &options.word_order);  // the option checked it
    services.push_back(host::make_modbus_server(run.modbus, options));
  }
  if (!run.web.empty()) services.push_back(host::make_web_monitor({run.web, run.web_token_file, run.web_read_only, run.web_allow_hosts}));
  return services;
}

// The MQTT edge node, when asked for; false with *error when its options do not go together.
bool add_mqtt(const host::RunOptions& run, std::vector<std::unique_ptr<host::Service>>* services, std::string* error) {
  if (run.mqtt.empty()) return true;
  host::MqttOptions o;
  o.url = run.mqtt;
  o.node_id = run.sparkplug;
  o.ca_file = run.mqtt_ca;
  o.cert_file = run.mqtt_cert;
  o.key_file = run.mqtt_key;
  o.user = run.mqtt_user;
  o.password_file = run.mqtt_password_file;
  o.interval_ms = run.mqtt_interval_ms;
  o.read_only = run.mqtt_read_only;
  auto node = host::make_mqtt_edge_node(o, error);
  if (!node) return false;
  services->push_back(std::move(node));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  CLI::App app{"plcctl: run, watch, force and serve the PLC library from a terminal"};
  app.name("plcctl");
  app.require_subcommand(0, 1);
  app.footer(
      "Without a command plcctl runs (plcctl --cycles 10 is plcctl run --cycles 10): on a\n"
      "terminal it opens the live view until q; piped, or with --cycles or --duration, it\n"
      "prints one line per traced cycle. Commands take --help.\n");
  bool version = false;
  app.add_flag("-V,--version", version, "print plcctl's version and the library's, then exit");

  // Taken by every command, before or after its name.
  app.add_option("--lib,--library", line.library, "PLC library to load")
      ->default_str(line.library)
      ->check(kNotEmpty);
  app.add_option("--variables", line.variables,
                 "variables file (default: plcapp-variables.csv beside the library)")
      ->check(kNotEmpty);

  auto* run_cmd = app.add_subcommand("run", "Start the PLC and show its variables as it runs");
  add_run_options(run_cmd, line.run);
  run_cmd->set_config("--config", "",
                      std::string("read run's options from this TOML or INI file (key = value, the long\n"
                                  "options without dashes); the command line overrides it. The service\n"
                                  "reads ") + kServiceConfig);
  auto* vars_cmd = app.add_subcommand("vars", "List the variables: debug index, name, cell kind, type");
  vars_cmd->add_option("--format", line.vars.format, "table, csv or jsonl")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}));
  auto* vars_modbus =
      vars_cmd->add_flag("--modbus", line.vars.modbus, "show the map plcctl run --modbus serves instead");
  vars_cmd->add_option("--modbus-word-order", line.vars.modbus_word_order,
                       "the map for this register order of 32- and 64-bit values: high (default) or low")
      ->check(CLI::IsMember({"high", "low"}))
      ->needs(vars_modbus);
  vars_cmd->add_option("--modbus-writes", line.vars.modbus_writes, "the map as plcctl run --modbus-writes serves it")
      ->check(CLI::IsMember({"force", "value"}))
      ->needs(vars_modbus);
  vars_cmd->footer("");  // not plcctl's own, which a new command inherits
  for (CLI::App* cmd : {run_cmd, vars_cmd}) {
    cmd->fallthrough();
    cmd->footer(cmd->get_footer() + (cmd->get_footer().empty() ? "" : "\n") +
                "Also: --lib PATH (the PLC library), --variables FILE, before or after the command's name.");
  }
  // What no command takes is left over: for run, when no command is named.
  app.allow_extras();

  std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::string config = config_argument(argc, argv); !config.empty()) {
    if (const std::string problem = config_problem(config); !problem.empty()) {
      host::say(host::Priority::err, problem);
      return host::kExitUsage;
    }
    // CLI11 reads a config file only for the command it parses first: with
    // one, `run` is taken as the default command it is.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--lib" || args[i] == "--library" || args[i] == "--variables") {
        ++i;
      } else if (args[i] == "run") {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      } else if (args[i].empty() || args[i][0] != '-') {
        break;
      }
    }
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes a vector last argument first
  try {
    app.parse(args);
    if (app.get_subcommands().empty()) {
      // The default command parses what plcctl itself did not take.
      run_cmd->parse(app.remaining_for_passthrough());
    } else if (!app.remaining().empty()) {
      throw CLI::ExtrasError(app.remaining_for_passthrough());
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    host::say(host::Priority::err, std::string(e.what()) + " (try --help)");
    return 2;
  }

  if (version) return host::version_command(line.library);
  if (*vars_cmd) {
    line.vars.library = line.library;
    line.vars.variables = line.variables;
    return host::vars_command(line.vars);
  }
  if (!line.run.web.empty() && !host::web_monitor_built_in()) {
    host::say(host::Priority::err, "--web: this plcctl was built without the web monitor (it needs Linux and nlohmann-json)");
    return 1;
  }
  line.run.library = line.library;
  line.run.variables = line.variables;
  if (const std::string config = config_argument(argc, argv); !config.empty()) {
    const bool forces_on_command_line = std::any_of(argv + 1, argv + argc, [](const char* arg) {
      return std::string(arg) == "--force" || std::string(arg).rfind("--force=", 0) == 0;
    });
    line.run.reload_forces = [config, forces_on_command_line](std::vector<std::string>* forces, std::string* error) {
      return config_forces(config, forces_on_command_line, forces, error);
    };
  }
  auto services = services_for(line.run);
  if (std::string why; !add_mqtt(line.run, &services, &why)) {
    host::say(host::Priority::err, why);
    return 2;
  }
  return host::run_command(line.run, std::move(services));
}
