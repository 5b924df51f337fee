// connect_proxy: a CONNECT proxy on 127.0.0.1 until stopped (Ctrl+C), for trying the program
// behind a proxy by hand:
//   connect_proxy --port 3128 [--basic user:password] [--host calendar.test=127.0.0.1]...
//   https_proxy=http://127.0.0.1:3128 picori
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "connect_proxy.h"

int main(int argc, char** argv) {
    picori::local::ConnectProxyOptions options;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "usage: connect_proxy [--port N] [--basic USER:PASSWORD] [--host NAME=ADDRESS]...\n";
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--port") {
            port = std::atoi(value.c_str());
        } else if (arg == "--basic") {
            options.basic_credentials = value;
        } else if (arg == "--host" && value.find('=') != std::string::npos) {
            options.hosts[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the serving threads start
    picori::local::ConnectProxy proxy(options);
    const int listening = proxy.start(port);
    std::cout << "connect_proxy listening on 127.0.0.1:" << listening << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    proxy.stop();
}
