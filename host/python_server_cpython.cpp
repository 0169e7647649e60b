// The Python server on an embedded CPython. The interpreter lives on the
// serving thread alone: it initialises there, evaluates there and finalises
// there, so no other thread ever holds its lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <condition_variable>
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

// The interpreter calls this on the serving thread at every line it runs;
// it raises KeyboardInterrupt once plcctl is stopping. Another thread could
// only interrupt by taking the interpreter lock from a running loop.
int check_stop(PyObject* flag, PyFrameObject*, int, PyObject*) {
  const auto* stop = static_cast<const std::atomic<bool>*>(PyLong_AsVoidPtr(flag));
  if (stop == nullptr || !stop->load(std::memory_order_relaxed)) return 0;
  PyErr_SetString(PyExc_KeyboardInterrupt, "plcctl is stopping");
  return -1;
}

}  // namespace

struct PythonServer::Impl {
  PythonIteratorFn iterator;
  std::thread thread;
  std::atomic<uint64_t> answered{0};
  std::mutex mutex;               // guards done
  std::condition_variable ended;
  std::atomic<bool> stop{false};  // evaluations are to end
  bool done = false;              // the thread has finished

  void serve() {
    Py_InitializeEx(0);  // no signal handlers: Ctrl-C stays plcctl's
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* stop_flag = PyLong_FromVoidPtr(&stop);
    PyEval_SetTrace(check_stop, stop_flag);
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
      answer = evaluate(globals, text);
      answering = true;
      answered.fetch_add(1, std::memory_order_relaxed);
    }
    PyEval_SetTrace(nullptr, nullptr);
    Py_XDECREF(stop_flag);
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

void PythonServer::interrupt() { impl_->stop.store(true, std::memory_order_relaxed); }

bool PythonServer::join_for(std::chrono::milliseconds limit) {
  if (!impl_->thread.joinable()) return true;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->ended.wait_for(lock, limit, [&] { return impl_->done; })) return false;
  lock.unlock();
  impl_->thread.join();
  return true;
}

uint64_t PythonServer::answered() const { return impl_->answered.load(std::memory_order_relaxed); }

}  // namespace host
