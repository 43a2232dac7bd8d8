# The GPU device code and the real GPU backend are built when nvcc is found;
# everything else (and the simulated GPU) builds without it.
# The device code is machine code for compute capability 7.5 only (no
# intermediate code), with the GPU runtime linked statically.
option(VORNA_WITH_CUDA "Build the GPU device code and the real GPU backend when nvcc is found" ON)
option(VORNA_REQUIRE_CUDA "Fail the configuration when the device code cannot be built" OFF)
# A second build of the same sources (CI's sanitizer build) can take the
# device code another build folder made instead of running nvcc again: the
# device code gets none of the host's sanitizer flags, so it is the same
# code. The real GPU backend is then built and tested as usual.
set(VORNA_GPU_DEVICE_LIBRARY "" CACHE FILEPATH
    "A device-code library (libvorna_gpu_device.a) built by another build folder, used instead of nvcc")
set(VORNA_HAVE_CUDA OFF)
if(VORNA_GPU_DEVICE_LIBRARY)
  if(NOT EXISTS ${VORNA_GPU_DEVICE_LIBRARY})
    message(FATAL_ERROR "VORNA_GPU_DEVICE_LIBRARY: ${VORNA_GPU_DEVICE_LIBRARY} does not exist")
  endif()
  if(NOT DEFINED CUDAToolkit_ROOT AND EXISTS /usr/local/cuda)
    set(CUDAToolkit_ROOT /usr/local/cuda)
  endif()
  find_package(CUDAToolkit REQUIRED)
  add_library(vorna_gpu_device STATIC IMPORTED GLOBAL)
  set_target_properties(vorna_gpu_device PROPERTIES IMPORTED_LOCATION ${VORNA_GPU_DEVICE_LIBRARY})
  target_link_libraries(vorna_gpu_device INTERFACE CUDA::cudart_static)
  set(VORNA_HAVE_CUDA ON)
  message(STATUS "GPU device code: taken from ${VORNA_GPU_DEVICE_LIBRARY}")
elseif(VORNA_WITH_CUDA)
  # The toolkit's usual place, when nvcc is not on the search path.
  if(NOT DEFINED CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX} AND EXISTS /usr/local/cuda/bin/nvcc)
    set(ENV{CUDACXX} /usr/local/cuda/bin/nvcc)
  endif()
  include(CheckLanguage)
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    set(CMAKE_CUDA_ARCHITECTURES 75-real)
    set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
    enable_language(CUDA)
    find_package(CUDAToolkit REQUIRED)
    set(VORNA_HAVE_CUDA ON)
    message(STATUS "GPU device code: nvcc ${CMAKE_CUDA_COMPILER_VERSION}, sm_75 machine code")
  else()
    message(STATUS "GPU device code: nvcc not found, building with the simulated GPU only")
  endif()
endif()
if(VORNA_REQUIRE_CUDA AND NOT VORNA_HAVE_CUDA)
  message(FATAL_ERROR "VORNA_REQUIRE_CUDA is set but nvcc cannot build the device code")
endif()
