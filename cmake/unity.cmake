# With NORVO_UNITY (the test and fuzz builds) each target compiles its files in batches of
# NORVO_UNITY_BATCH, one translation unit per batch: the headers outside the precompiled ones are
# read once a batch and the templates they share are made once, where most of the build's time
# goes. The release build keeps one unit per file, so that a missing include still shows there.
#
# A file whose names clash with another file's in the same batch (helpers of the same name in
# anonymous namespaces, static functions, macros) is listed in norvo_unity_alone below and
# compiled on its own; a target that cannot be batched at all is in norvo_unity_off. Files the
# build makes are compiled on their own too.
set(norvo_unity_alone
    src/app/gtk/display_loss.cpp
    src/app/gtk/run.cpp
    src/app/gtk/tests/view_test.cpp
    src/app/gtk/tests/window_test.cpp
    src/app/host/dock.cpp
    src/app/host/prompts.cpp
    src/app/shell/app_socket.cpp
    src/app/shell/tests/help_test.cpp
    src/computer/tests/imaging_test.cpp
    src/eye-macos/tests/server_test.cpp
    src/help/tests/man_page_test.cpp
    src/local-api/tests/call_test.cpp
    src/local-tool/tests/run_test.cpp
    src/machine/agents/probe_linux.cpp
    src/machine/cli/tests/parse_test.cpp
    src/machine/config/tests/transaction_test.cpp
    src/machine/control/requests.cpp
    src/machine/control/tests/requests_test.cpp
    src/machine/control/tests/tails_test.cpp
    src/machine/exposures/status_file.cpp
    src/machine/gate/answer_head.cpp
    src/machine/link/calls.cpp
    src/machine/link/connect.cpp
    src/machine/link/live.cpp
    src/machine/link/read_loop.cpp
    src/machine/link/server_pause.cpp
    src/machine/link/session.cpp
    # The longest file of the build, in parallel with its neighbours.
    src/machine/link/websocket.cpp
    src/machine/link/tests/connect_test.cpp
    src/machine/link/tests/session_test.cpp
    src/machine/link/tests/websocket_test.cpp
    src/machine/selfupdate/loop.cpp
    src/machine/selfupdate/state.cpp
    src/machine/selfupdate/trial.cpp
    src/machine/service/tests/new_program_test.cpp
    src/machine/service/tests/preparation_test.cpp
    src/machine/service/tests/reconnect_loop_test.cpp
    src/machine/service/tests/service_body_test.cpp
    src/machine/service_lifecycle/service_command.cpp
    src/machine/service_lifecycle/single_file_update.cpp
    src/machine/sessions/tests/sessions_test.cpp
    src/machine/tasks/stopping.cpp
    src/machine/tools/upload/tests/operations_test.cpp
    src/machine/usage/tests/usage_test.cpp
    src/platform/sys_proc_linux.cpp
    # e2e/norvo_keyed links its own product.cpp in place of the library's object.
    src/product/product.cpp
    src/seal/tests/primitives_test.cpp
    src/store/tests/open_file_test.cpp
    src/store/tests/store_call_test.cpp
    src/tools/defs_files.cpp
    src/tools/tests/readers_test.cpp
    src/update/generation_activation.cpp
    src/update/generation_layout.cpp
    src/update/helper_paths.cpp
    src/update/helper_records.cpp
    src/update/helper_request_store.cpp
    src/update/journal.cpp
    src/update/tests/helper_records_test.cpp
    src/update/tests/helper_test.cpp
    src/update/tests/release_test.cpp
    src/updater/generation_run.cpp
    src/updater/launch.cpp
    src/updater/run.cpp
    src/updater/single_file_run.cpp
    src/updater/systemd_update_owner.cpp
    src/updater/tests/generation_run_test.cpp
    src/updater/tests/help_test.cpp
    src/wire/capability_info.cpp
    src/wire/capability_ref.cpp
    src/wire/channel.cpp
    src/wire/contour_info.cpp
    src/wire/dock_run.cpp
    src/wire/exposure.cpp
    src/wire/gate_body.cpp
    src/wire/gate_head.cpp
    src/wire/gate_open.cpp
    src/wire/gate_refusal.cpp
    src/wire/gate_refused.cpp
    src/wire/risk.cpp
    src/wire/task_info.cpp
    src/wire/tests/result_pieces_test.cpp
    src/wire/tool_info.cpp
)
set(norvo_unity_off
)

# norvo_unity_apply(): marks the files and targets above in every folder of the build.
function(norvo_unity_apply)
    if(NOT NORVO_UNITY)
        return()
    endif()
    set(files "")
    foreach(file ${norvo_unity_alone})
        list(APPEND files ${PROJECT_SOURCE_DIR}/${file})
    endforeach()
    set(dirs ${PROJECT_SOURCE_DIR})
    set(all_dirs "")
    while(dirs)
        list(POP_FRONT dirs dir)
        list(APPEND all_dirs ${dir})
        get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
    endwhile()
    if(files)
        set_source_files_properties(${files} DIRECTORY ${all_dirs}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # Files made by the build (the embedded front ends' tables) name their pieces alike.
    foreach(dir ${all_dirs})
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target ${targets})
            get_target_property(sources ${target} SOURCES)
            foreach(source ${sources})
                if(source MATCHES "^${PROJECT_BINARY_DIR}/")
                    set_source_files_properties(${source} DIRECTORY ${dir}
                                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
                endif()
            endforeach()
        endforeach()
    endforeach()
    foreach(target ${norvo_unity_off})
        if(TARGET ${target})
            set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
        endif()
    endforeach()
endfunction()
