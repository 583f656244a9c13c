// The entry points as linked into this test program.
#include "vornel/vornel.h"
#include "vornel_host/module.h"

const vornel::host::Api& test_api() {
  static const vornel::host::Api api = {getSpec,  getInputSpec,   getOutputSpec, getInfo,   initSO,
                                        init,     shutDown,       newInstance,   deleteInstance,
                                        setInput, setOutput,      construct,     destruct,  update};
  static const bool initialised = initSO(vornel::host::host_log) == 1;
  (void)initialised;
  return api;
}
