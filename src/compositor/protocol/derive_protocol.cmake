# Derives the protocol definitions the compositor offers from the system's
# protocol files, where those are older than the versions we serve:
#
#   cmake -DKIND=core|xdg_shell -DIN=<xml> -DOUT=<xml> -P derive_protocol.cmake
#
# core:      wl_shm 1 -> 2 (release request); wl_seat, wl_pointer, wl_keyboard
#            and wl_touch 8 -> 9 (wl_pointer.axis_relative_direction).
# xdg_shell: every interface 5 -> 6 (xdg_toplevel state "suspended").
#
# An interface that the system file already offers at the target version or
# later is left as it is; any other version stops the build.

file(READ "${IN}" xml)

# Raises interface NAME from version FROM to TO and inserts ADDITION just
# before the interface's closing tag.
function(raise_interface NAME FROM TO ADDITION)
    string(REGEX MATCH "<interface name=\"${NAME}\" version=\"([0-9]+)\">" tag "${xml}")
    if(NOT tag)
        message(FATAL_ERROR "${IN}: interface ${NAME} not found")
    endif()
    set(found ${CMAKE_MATCH_1})
    if(found GREATER_EQUAL TO)
        return()
    endif()
    if(NOT found EQUAL FROM)
        message(FATAL_ERROR "${IN}: ${NAME} is version ${found}, expected ${FROM}")
    endif()
    string(FIND "${xml}" "${tag}" start)
    string(SUBSTRING "${xml}" 0 ${start} head)
    string(SUBSTRING "${xml}" ${start} -1 tail)
    string(FIND "${tail}" "</interface>" close)
    string(SUBSTRING "${tail}" 0 ${close} body)
    string(SUBSTRING "${tail}" ${close} -1 rest)
    string(REPLACE "version=\"${FROM}\"" "version=\"${TO}\"" body_tag "${tag}")
    string(REPLACE "${tag}" "${body_tag}" body "${body}")
    set(xml "${head}${body}${ADDITION}${rest}" PARENT_SCOPE)
endfunction()

if(KIND STREQUAL "core")
    raise_interface(wl_shm 1 2 [=[
    <request name="release" type="destructor" since="2">
      <description summary="release the shm object">
        Using this request a client can tell the server that it is not going
        to use the shm object anymore. Objects created via this interface
        remain unaffected.
      </description>
    </request>
  ]=])
    raise_interface(wl_seat 8 9 "")
    raise_interface(wl_pointer 8 9 [=[
    <enum name="axis_relative_direction">
      <description summary="axis relative direction">
        This specifies the direction of the physical motion that caused a
        wl_pointer.axis event, relative to the wl_pointer.axis direction.
      </description>
      <entry name="identical" value="0" summary="physical motion matches axis direction"/>
      <entry name="inverted" value="1" summary="physical motion is the inverse of the axis direction"/>
    </enum>

    <event name="axis_relative_direction" since="9">
      <description summary="axis relative physical direction event">
        Relative directional information of the entity causing the axis
        motion, sent in the same wl_pointer.frame as the axis events it
        describes.
      </description>
      <arg name="axis" type="uint" enum="axis" summary="axis type"/>
      <arg name="direction" type="uint" enum="axis_relative_direction"
           summary="physical direction relative to axis motion"/>
    </event>
  ]=])
    raise_interface(wl_keyboard 8 9 "")
    raise_interface(wl_touch 8 9 "")
elseif(KIND STREQUAL "xdg_shell")
    string(REGEX MATCH "<interface name=\"xdg_wm_base\" version=\"([0-9]+)\">" tag "${xml}")
    if(CMAKE_MATCH_1 LESS 6)
        foreach(iface xdg_wm_base xdg_positioner xdg_surface xdg_toplevel xdg_popup)
            raise_interface(${iface} 5 6 "")
        endforeach()
        # The new state goes at the end of xdg_toplevel's state enum.
        string(FIND "${xml}" "<enum name=\"state\">" state_at)
        if(state_at EQUAL -1)
            message(FATAL_ERROR "${IN}: xdg_toplevel state enum not found")
        endif()
        string(SUBSTRING "${xml}" 0 ${state_at} head)
        string(SUBSTRING "${xml}" ${state_at} -1 tail)
        string(FIND "${tail}" "</enum>" close)
        string(SUBSTRING "${tail}" 0 ${close} body)
        string(SUBSTRING "${tail}" ${close} -1 rest)
        set(xml "${head}${body}  <entry name=\"suspended\" value=\"9\" since=\"6\">
        <description summary=\"surface repaint is suspended\">
          The surface is currently not ordinarily being repainted; for
          example because its content is occluded by another window, or its
          outputs are switched off due to screen locking.
        </description>
      </entry>
    ${rest}")
    endif()
else()
    message(FATAL_ERROR "unknown KIND ${KIND}")
endif()

file(WRITE "${OUT}" "${xml}")
