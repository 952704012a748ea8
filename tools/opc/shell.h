// calvex-opc shell: calls of every method of every interface the server hands out, one line
// each, with any argument (NULL pointers and wrong handles too), and the callbacks as they come.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opcae/opcae.h"
#include "opcda/opcda.h"
#include "tools/common/json.h"
#include "tools/opc/shell_parse.h"

namespace opc_tool {

class Shell {
  public:
    // Every line goes to `print`, one at a time (callbacks come on the server's threads).
    // `events`, when given, is bound as "ae" (the event server).
    Shell(IOPCServer* server, std::function<void(const std::string&)> print,
          IOPCEventServer* events = nullptr);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs one line; false when it did not parse, named nothing bound or its call failed.
    bool execute(std::string_view line);

  private:
    struct Binding {
        ComPtr<IUnknown> object;
        calvex_tools::Json out;
        // Every interface the object answered when it was bound, as a client that queried
        // them at once would hold them: a call on a removed group then reaches the group.
        std::vector<std::pair<IID, ComPtr<IUnknown>>> faces;
    };
    friend class ShellCallContext;

    void emit(const calvex_tools::Json& line);
    bool error(const std::string& why, std::size_t column = 0);
    bool call(const ShellCall& call);
    // Queries the object of a binding for every interface the shell knows.
    static void learn_faces(Binding& binding);

    // Shared with the sink, which the server may hold (and call) after the shell is gone.
    struct Output {
        std::mutex lock;  // a leaf: output only
        std::function<void(const std::string&)> print;
        bool open = true;
    };
    std::shared_ptr<Output> output_;
    // The main thread's only: bound names, "server", "ae" and "sink" among them.
    std::map<std::string, Binding> bound_;
    unsigned next_object_ = 1;
};

// Reads `in` to its end, one call a line; 0 when every line ran and every call succeeded.
// `events`, when given, is the shell's "ae". A `stop` that becomes true (Ctrl-C) ends it before
// its next line: a signal that comes during a long call is not lost.
int run_shell(IOPCServer* server, std::FILE* in, std::FILE* out, IOPCEventServer* events = nullptr,
              const std::atomic<bool>* stop = nullptr);

}  // namespace opc_tool
