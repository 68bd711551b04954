/*
 * Holds a complete HTML page as a compile-time constant, together with the marker to be replaced
 * by a WebSocket address before the page is served. The page's script keeps one connection in
 * `ws`: opening sets it, sending and closing do nothing while it is null, and the close event sets
 * it back to null, so a second connection can start only after the first has ended.
 */
#pragma once
// The test page's text, with one insertion point for the WebSocket URL inside a script
// string literal.

#include <string_view>

namespace kestosrv::handlers {

// Must match the text inside kHomePageText byte for byte; nothing at compile time ties the two
// together.
inline constexpr std::string_view kHomeUrlMarker = "{{WEBSOCKET_URL}}";

// Whatever replaces the marker lands between double quotes in JavaScript, so it must be escaped
// for that place. Received messages go through textContent, which shows markup as plain text.
inline constexpr std::string_view kHomePageText = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>WebSocket echo test</title>
<script>
window.addEventListener("load", function () {
    var output = document.getElementById("output");
    var input = document.getElementById("input");
    var ws = null;

    function print(message) {
        var line = document.createElement("div");
        line.textContent = message;
        output.appendChild(line);
        output.scrollTop = output.scrollHeight;
    }

    document.getElementById("open").onclick = function () {
        if (ws) {
            return false;
        }
        ws = new WebSocket("{{WEBSOCKET_URL}}");
        ws.onopen = function () {
            print("OPEN");
        };
        ws.onclose = function () {
            print("CLOSE");
            ws = null;
        };
        ws.onmessage = function (event) {
            print("RESPONSE: " + event.data);
        };
        ws.onerror = function (event) {
            print("ERROR: " + event.data);
        };
        return false;
    };

    document.getElementById("send").onclick = function () {
        if (!ws) {
            return false;
        }
        print("SEND: " + input.value);
        ws.send(input.value);
        return false;
    };

    document.getElementById("close").onclick = function () {
        if (!ws) {
            return false;
        }
        ws.close();
        return false;
    };
});
</script>
</head>
<body>
<table>
<tr>
<td valign="top" width="50%">
<form>
<button id="open" type="button">Open websocket connection</button>
<button id="close" type="button">Close</button>
<p><input id="input" type="text" value="Hello world!">
<button id="send" type="button">Send via socket</button>
</form>
</td>
<td valign="top" width="50%">
<div id="output" style="max-height: 70vh; overflow-y: scroll;"></div>
</td>
</tr>
</table>
</body>
</html>
)html";

}  // namespace kestosrv::handlers
