# Installs the build tree into a scratch prefix, then configures, builds and runs the consumer
# project against it: once plainly, once with AddressSanitizer and UndefinedBehaviorSanitizer.
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix --config ${CONFIG})
foreach(variant plain sanitized)
  set(flags "")
  if(variant STREQUAL "sanitized")
    set(flags "-fsanitize=address,undefined -fno-sanitize-recover=all")
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${variant} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/${variant})
  run(${WORK_DIR}/${variant}/consumer)
endforeach()
