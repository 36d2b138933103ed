#pragma once
// The organisation's own MCP servers: validated on entry, kept with their
// request headers sealed, listed live and called through the MCP client, one
// session per operation (ended when it is done). The tools last listed per
// server are remembered for read-only checks.
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/creds/sealer.hpp"
#include "internal/domain/gateway_records.hpp"
#include "internal/integrations/mcphttp/mcphttp.hpp"
#include "internal/integrations/quibra/tool.hpp"
#include "pkg/base/result.hpp"
#include "pkg/orm/orm.hpp"

namespace murvo::base {
class Context;
}

namespace murvo::mcpservers {

extern const base::Error ErrNotFound;  // "no such MCP server"

using Tool = quibra::Tool;

struct NewServer {
  std::string Name, Label, URL;
  std::map<std::string, std::string> Headers;
};

// The identifier rules: 2-32 lower-case letters, digits or underscores,
// starting with a letter, and never "quibra".
base::Status ValidateName(std::string_view name);

// The server's name, "_" and the tool's name.
std::string AgentToolName(std::string_view server, std::string_view tool);

class Store {
 public:
  // client: guarded in the api and worker modes, where a server's URL must
  // not lead to this machine or its networks.
  Store(std::shared_ptr<orm::DB> db, creds::SealerPtr sealer, std::shared_ptr<mcphttp::Client> client);

  base::Result<domain::MCPServer> Create(const base::Context& ctx, const std::string& orgID,
                                         const std::string& userID, const NewServer& in);
  std::vector<domain::MCPServer> List(const base::Context& ctx, const std::string& orgID);
  std::vector<domain::MCPServer> Enabled(const base::Context& ctx, const std::string& orgID);
  base::Result<domain::MCPServer> Get(const base::Context& ctx, const std::string& orgID, const std::string& name);
  base::Status Delete(const base::Context& ctx, const std::string& orgID, const std::string& name);
  base::Status SetEnabled(const base::Context& ctx, const std::string& orgID, const std::string& name, bool on);
  std::vector<std::string> HeaderNames(const domain::MCPServer& s);

  base::Result<std::vector<Tool>> ListTools(const base::Context& ctx, const domain::MCPServer& s);
  bool IsReadOnly(const base::Context& ctx, const domain::MCPServer& s, const std::string& tool);
  base::Result<std::string> CallTool(const base::Context& ctx, const domain::MCPServer& s, const std::string& tool,
                                     std::string_view args);

  const std::shared_ptr<mcphttp::Client>& Client() const { return client_; }

 private:
  mcphttp::HeaderMap headersOf(const domain::MCPServer& s);

  std::shared_ptr<orm::DB> db_;
  creds::SealerPtr sealer_;
  std::shared_ptr<mcphttp::Client> client_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<Tool>> tools_;
};

using StorePtr = std::shared_ptr<Store>;

}  // namespace murvo::mcpservers
