/*
 * Passes the loop's calls straight on to a SocketApplication, running RunListener inside the
 * constructor. That call leaves only by an exception, so the handler on the stack lasts as long as
 * the loop and construction never completes.
 */
#include "SocketServer.h"

#include "Listener.h"

namespace {

class PlainHandler : public sslserver::ConnectionHandler {
 public:
  explicit PlainHandler(SocketApplication* application) : application_(application) {}

  int PollInterval() override { return application_->PollInterval(); }
  void Interrupt() override { application_->Interrupt(); }
  int Serve(int socket) override {
    application_->Connected(socket);
    return 0;
  }

 private:
  SocketApplication* application_;
};

}  // namespace

SocketServer::SocketServer(SocketApplication* application, const std::string& port,
                           const std::string& address) {
  PlainHandler handler(application);
  sslserver::RunListener(port, address, handler);
}

SocketServer::~SocketServer() = default;
