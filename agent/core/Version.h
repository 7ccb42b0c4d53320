// The agent's version: printed by "zanagent -v", published as "version" in
// the status file and sent by the status service.
#ifndef ZAN_AGENT_VERSION_H_
#define ZAN_AGENT_VERSION_H_

inline constexpr char kAgentVersion[] = "2015.2.5.953.1";

#endif  // ZAN_AGENT_VERSION_H_
