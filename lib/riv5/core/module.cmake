# The core module: message catalogue (libintl is part of glibc) and dlopen for plug-ins.
target_link_libraries(riv5 PRIVATE ${CMAKE_DL_LIBS})
