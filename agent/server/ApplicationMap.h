// The token-to-application map the worker fills once and the router reads
// for every connection. It does not own the applications: replacing,
// removing or destroying an entry never deletes one.
#ifndef ZAN_AGENT_APPLICATIONMAP_H_
#define ZAN_AGENT_APPLICATIONMAP_H_

#include <map>

#include "Application.h"

class ApplicationMap : public ApplicationRegistrar, public ApplicationDirectory {
 public:
  void Register(Token token, Application* application) override;
  void Unregister(Token token) override;
  Application* Lookup(Token token) const override;

 private:
  std::map<Token, Application*> applications_;
};

#endif  // ZAN_AGENT_APPLICATIONMAP_H_
