# cmake -DSOURCE=page.scd -DOUTPUT=page.gz -DSCDOC=scdoc -P manual_page.cmake
# Renders one scdoc page and compresses it as Debian installs manual pages (gzip -9n: no name
# or time in the header, so the same page gives the same bytes).
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${OUTPUT}.roff RESULT_VARIABLE rendered)
if(NOT rendered EQUAL 0)
    message(FATAL_ERROR "scdoc failed on ${SOURCE}")
endif()
execute_process(COMMAND gzip -9n -c ${OUTPUT}.roff OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE compressed)
if(NOT compressed EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${OUTPUT}.roff")
endif()
file(REMOVE ${OUTPUT}.roff)
