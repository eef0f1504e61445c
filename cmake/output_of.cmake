# cmake -DPROGRAM=prog -DARGS="a;b" -DOUTPUT=file -P output_of.cmake: what `prog a b` prints,
# into `file` (the build's generated texts, such as the shell completion).
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGS} failed")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
