// The Python server on an embedded CPython. The interpreter lives on the
// serving thread alone: it initialises there, evaluates there and finalises
// there, so no other thread ever holds its lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "host/python_server.h"

namespace host {
namespace {

std::string text_of(PyObject* object) {
  PyObject* s = PyObject_Str(object);
  if (s == nullptr) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  std::string out = utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size)) : "";
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

// "TypeName: message" on one line, and the error indicator cleared.
std::string exception_line() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string name = "Exception";
  if (type != nullptr && PyExceptionClass_Check(type)) {
    name = PyExceptionClass_Name(type);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
  }
  const std::string message = value != nullptr ? text_of(value) : "";
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  std::string line = message.empty() ? name : name + ": " + message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::string evaluate(PyObject* globals, const char* text) {
  bool expression = true;
  PyObject* code = Py_CompileString(text, "<plc>", Py_eval_input);
  if (code == nullptr && PyErr_ExceptionMatches(PyExc_SyntaxError)) {
    PyErr_Clear();
    expression = false;
    code = Py_CompileString(text, "<plc>", Py_file_input);
  }
  if (code == nullptr) return exception_line();
  PyObject* result = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  if (result == nullptr) return exception_line();
  std::string answer = expression ? text_of(result) : "";
  Py_DECREF(result);
  return answer;
}

using Clock = std::chrono::steady_clock;

// What the serving thread's trace function watches.
struct Watch {
  std::atomic<bool> stop{false};               // evaluations are to end
  std::atomic<int64_t> deadline_ns{INT64_MAX};  // the running evaluation's, on Clock
  std::string limit_text;                      // "5 s"
  bool over_time = false;  // serving thread only
  std::atomic<uint64_t> timed_out{0};
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The interpreter calls this on the serving thread at every line it runs;
// it raises KeyboardInterrupt once plcctl is stopping and TimeoutError once
// the evaluation has run past its time limit (again at every later line,
// should the text catch it). Another thread could only interrupt by taking
// the interpreter lock from a running loop.
int check_stop(PyObject* object, PyFrameObject*, int, PyObject*) {
  auto* watch = static_cast<Watch*>(PyLong_AsVoidPtr(object));
  if (watch == nullptr) return 0;
  if (watch->stop.load(std::memory_order_relaxed)) {
    PyErr_SetString(PyExc_KeyboardInterrupt, "plcctl is stopping");
    return -1;
  }
  if (now_ns() > watch->deadline_ns.load(std::memory_order_relaxed)) {
    watch->over_time = true;
    PyErr_SetString(PyExc_TimeoutError, ("the evaluation ran longer than " + watch->limit_text).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

struct PythonServer::Impl {
  PythonIteratorFn iterator;
  std::thread thread;
  std::atomic<uint64_t> answered{0};
  std::mutex mutex;               // guards done
  std::condition_variable ended;
  Watch watch;
  std::chrono::milliseconds time_limit{5000};
  bool done = false;  // the thread has finished

  void serve() {
    Py_InitializeEx(0);  // no signal handlers: Ctrl-C stays plcctl's
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* watch_object = PyLong_FromVoidPtr(&watch);
    PyEval_SetTrace(check_stop, watch_object);
    std::map<void*, PyObject*> namespaces;  // one per block identity
    std::string answer;
    bool answering = false;
    for (;;) {
      void* block = nullptr;
      const char* text;
      Py_BEGIN_ALLOW_THREADS  // no interpreter lock held while waiting for the PLC
      text = iterator(answering ? answer.c_str() : nullptr, &block);
      Py_END_ALLOW_THREADS
      if (text == nullptr) break;
      PyObject*& globals = namespaces[block];
      if (globals == nullptr) {
        globals = PyDict_New();
        if (builtins != nullptr) PyDict_SetItemString(globals, "__builtins__", builtins);
      }
      watch.deadline_ns.store(now_ns() + std::chrono::nanoseconds(time_limit).count(),
                              std::memory_order_relaxed);
      watch.over_time = false;
      answer = evaluate(globals, text);
      watch.deadline_ns.store(INT64_MAX, std::memory_order_relaxed);
      if (watch.over_time) watch.timed_out.fetch_add(1, std::memory_order_relaxed);
      // An evaluation the stop cut short has no answer: the library gets none.
      answering = !watch.stop.load(std::memory_order_relaxed);
      if (answering) answered.fetch_add(1, std::memory_order_relaxed);
    }
    PyEval_SetTrace(nullptr, nullptr);
    Py_XDECREF(watch_object);
    for (auto& entry : namespaces) Py_XDECREF(entry.second);
    Py_XDECREF(builtins);
    Py_FinalizeEx();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ended.notify_all();
  }
};

bool PythonServer::built_in() { return true; }

PythonServer::PythonServer(PythonIteratorFn iterator) : impl_(new Impl) {
  impl_->iterator = iterator;
  set_time_limit(impl_->time_limit);
}

PythonServer::~PythonServer() {
  if (impl_->thread.joinable()) {
    if (impl_->done) {
      impl_->thread.join();
    } else {
      impl_->thread.detach();
    }
  }
}

bool PythonServer::start(std::string* error) {
  try {
    impl_->thread = std::thread([this] { impl_->serve(); });
  } catch (const std::system_error& e) {
    *error = std::string("cannot start the Python thread: ") + e.what();
    return false;
  }
  return true;
}

void PythonServer::set_time_limit(std::chrono::milliseconds limit) {
  impl_->time_limit = limit;
  const double seconds = std::chrono::duration<double>(limit).count();
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  impl_->watch.limit_text = text;
}

void PythonServer::interrupt() { impl_->watch.stop.store(true, std::memory_order_relaxed); }

bool PythonServer::join_for(std::chrono::milliseconds limit) {
  if (!impl_->thread.joinable()) return true;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->ended.wait_for(lock, limit, [&] { return impl_->done; })) return false;
  lock.unlock();
  impl_->thread.join();
  return true;
}

uint64_t PythonServer::answered() const { return impl_->answered.load(std::memory_order_relaxed); }
uint64_t PythonServer::timed_out() const { return impl_->watch.timed_out.load(std::memory_order_relaxed); }

}  // namespace host
