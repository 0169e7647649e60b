// What the runtime's build makes of an application's lists.
//
// An application's header names its lists under fixed names (see
// application/plcapp/plcapp_app.h):
//   PLC_APP_CONFIGURATION, PLC_APP_RESOURCE   the configuration and resource
//   PLC_APP_TICK_NS                           the default tick period
//   PLC_APP_VARIABLES(GLOBAL, VAR, REF)       every debug row, in index order
//   PLC_APP_RETAINED(VAR)                     the retained variables, in offset order
//   PLC_APP_GLOBALS(X), PLC_APP_INSTANCES(X), PLC_APP_PROGRAMS(X), PLC_APP_TASKS(X)
//                                             what it exports beyond the runtime
// From them this file gives the full names, cells and export names of the
// rows, and PLC_DEFINE_APPLICATION(name), which defines the application's
// descriptor (runtime/application.h) and its tick values. The preprocessor
// part is also read by the build's generators (the variables file and the
// export list, cmake/application_rows.h), so it stays plain C preprocessor.
#pragma once

#define PLC_APP_STRING_(x) #x
#define PLC_APP_STRING(x) PLC_APP_STRING_(x)
#define PLC_APP_PASTE3_(a, b, c) a##b##c
#define PLC_APP_PASTE3(a, b, c) PLC_APP_PASTE3_(a, b, c)

// Full names as the variables file gives them.
#define PLC_APP_GLOBAL_NAME(name) PLC_APP_STRING(PLC_APP_CONFIGURATION) "." #name
#define PLC_APP_MEMBER_NAME(instance, name) PLC_APP_STRING(PLC_APP_RESOURCE) "." #instance "." #name

// Exported objects: a global's cell, a program instance.
#define PLC_APP_GLOBAL_CELL(name) PLC_APP_PASTE3(PLC_APP_CONFIGURATION, __, name)
#define PLC_APP_INSTANCE_CELL(instance) PLC_APP_PASTE3(PLC_APP_RESOURCE, __, instance)

#ifdef __cplusplus
#include "runtime/application.h"

#define PLC_APP_DEBUG_ROW_GLOBAL_(name, type) PLC_DEBUG_VARIABLE{&PLC_APP_GLOBAL_CELL(name), PLC_TYPE_##type},
#define PLC_APP_DEBUG_ROW_VAR_(instance, name, type) \
  PLC_DEBUG_VARIABLE{&PLC_APP_INSTANCE_CELL(instance).name, PLC_TYPE_##type},
#define PLC_APP_DEBUG_ROW_REF_(instance, name, type) \
  PLC_DEBUG_VARIABLE{&PLC_APP_INSTANCE_CELL(instance).name, PLC_TYPE_BOUND_BASE + PLC_TYPE_##type},
#define PLC_APP_VARIABLE_ROW_GLOBAL_(name, type) plc::VariableRow{PLC_APP_GLOBAL_NAME(name), "value", #type},
#define PLC_APP_VARIABLE_ROW_VAR_(instance, name, type) \
  plc::VariableRow{PLC_APP_MEMBER_NAME(instance, name), "value", #type},
#define PLC_APP_VARIABLE_ROW_REF_(instance, name, type) \
  plc::VariableRow{PLC_APP_MEMBER_NAME(instance, name), "bound", #type},

// The descriptor and the tick values of the application whose header was
// included before: in one source file of the application, at file scope.
// The tables end with a row that is never counted, so an empty list (no
// retained variable) is still an array.
#define PLC_DEFINE_APPLICATION(app_name)                                                            \
  extern "C" {                                                                                      \
  uint64_t common_ticktime__ = PLC_APP_TICK_NS;                                                     \
  uint32_t greatest_tick_count__ = 0;                                                               \
  }                                                                                                 \
  namespace {                                                                                       \
  const PLC_DEBUG_VARIABLE kPlcAppDebugRows[] = {                                                   \
      PLC_APP_VARIABLES(PLC_APP_DEBUG_ROW_GLOBAL_, PLC_APP_DEBUG_ROW_VAR_, PLC_APP_DEBUG_ROW_REF_)  \
          PLC_DEBUG_VARIABLE{nullptr, PLC_TYPE_NOT_DEBUGGABLE}};                                    \
  const PLC_DEBUG_VARIABLE kPlcAppRetainedRows[] = {                                                \
      PLC_APP_RETAINED(PLC_APP_DEBUG_ROW_VAR_) PLC_DEBUG_VARIABLE{nullptr, PLC_TYPE_NOT_DEBUGGABLE}}; \
  const plc::VariableRow kPlcAppVariableRows[] = {                                                  \
      PLC_APP_VARIABLES(PLC_APP_VARIABLE_ROW_GLOBAL_, PLC_APP_VARIABLE_ROW_VAR_,                    \
                        PLC_APP_VARIABLE_ROW_REF_) plc::VariableRow{nullptr, nullptr, nullptr}};    \
  constexpr std::uint32_t kPlcAppDebugCount = sizeof kPlcAppDebugRows / sizeof kPlcAppDebugRows[0] - 1; \
  static_assert(sizeof kPlcAppVariableRows / sizeof kPlcAppVariableRows[0] - 1 == kPlcAppDebugCount); \
  constinit const plc::Application kPlcApplication = {                                              \
      .name = app_name,                                                                             \
      .config_init = config_init__,                                                                 \
      .config_run = config_run__,                                                                   \
      .default_tick_ns = PLC_APP_TICK_NS,                                                           \
      .debug_rows = kPlcAppDebugRows,                                                               \
      .debug_count = kPlcAppDebugCount,                                                             \
      .retained_rows = kPlcAppRetainedRows,                                                         \
      .retained_count = sizeof kPlcAppRetainedRows / sizeof kPlcAppRetainedRows[0] - 1,             \
      .variables = kPlcAppVariableRows,                                                             \
  };                                                                                                \
  }                                                                                                 \
  const plc::Application& plc::application() { return kPlcApplication; }

#endif  // __cplusplus
