// tidewell-ai-sidecar: started only by the desktop application, configured by the bootstrap frame
// on standard input and the environment.
#include "sidecar_service/app/main.hpp"

int main() { return tw::sidecar_service::run(); }
