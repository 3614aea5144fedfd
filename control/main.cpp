// corvane-control: shows the board's orientation live as a turning cube, with a panel of the
// numbers, Connect and Disconnect, and the recent readings.
//
// Two threads. The acquisition thread reads the serial line, cuts it into packets and publishes
// each reading under quaternion_mutex; the main thread copies the shared state once per frame
// and draws from that copy only.
#include "main.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "imgui.h"
#include "raylib.h"
#include "raymath.h"
#include "rlImGui.h"
#include "scene.h"
#include "serialcomm.h"

//----------------------------------------------------------------------------------
// Shared orientation state
//----------------------------------------------------------------------------------
std::mutex quaternion_mutex;
Vector4 newest_quaternion = {0.0f, 0.0f, 0.0f, 0.0f};
std::vector<Vector4> quaternion_history;
std::atomic<bool> read_new_quaternion_data{true};
std::atomic<bool> reader_has_ended{false};

//----------------------------------------------------------------------------------
// Acquisition thread
//----------------------------------------------------------------------------------
// Each value as iostream's fixed, setprecision(6), setw(10) writes it, nan, -nan, inf and -inf
// included. to_chars rounds exactly as printf's %.6f does, at a third of its cost: at a burst
// the formatting was a third of the acquisition thread's time.
static char *put_field(char *out, const char *label, std::size_t label_length, float value)
{
    std::memcpy(out, label, label_length);
    out += label_length;
    char digits[64];  // -FLT_MAX takes 47
    const std::to_chars_result r =
        std::to_chars(digits, digits + sizeof digits, double(value), std::chars_format::fixed, 6);
    const std::size_t n = std::size_t(r.ptr - digits);
    if (n < 10) {
        std::memset(out, ' ', 10 - n);
        out += 10 - n;
    }
    std::memcpy(out, digits, n);
    return out + n;
}

std::size_t format_reading(char (&line)[READING_LINE_SIZE], const Vector4 &q)
{
    char *p = line;
    p = put_field(p, "w: ", 3, q.w);
    p = put_field(p, " x: ", 4, q.x);
    p = put_field(p, " y: ", 4, q.y);
    p = put_field(p, " z: ", 4, q.z);
    *p++ = '\n';
    return std::size_t(p - line);
}

static void publish(const Vector4 &q)
{
    std::lock_guard<std::mutex> lock(quaternion_mutex);
    newest_quaternion = q;
    quaternion_history.push_back(q);
    if (quaternion_history.size() > HISTORY_LENGTH) quaternion_history.erase(quaternion_history.begin());
}

static void read_until_stopped()
{
    const int descriptor = linux_initSerialPort();

    std::vector<std::uint8_t> read_buffer(READ_BUFFER_SIZE);
    std::vector<std::uint8_t> accumulator;

    std::size_t n = 0;
    while (read_new_quaternion_data.load() && linux_readSerialData(descriptor, read_buffer, n)) {
        accumulator.insert(accumulator.end(), read_buffer.begin(), read_buffer.begin() + n);
        drain_accumulator(accumulator, [](const std::vector<std::uint8_t> &packet) {
            Vector4 q = {0.0f, 0.0f, 0.0f, 0.0f};
            if (!parseBinaryPacket(packet, q)) return;
            publish(q);
            char line[READING_LINE_SIZE];
            console_gather(line, format_reading(line, q));
        });
        // The lines of this read, after the lock and before the next read. A stalled output
        // then holds up only this thread, never the frame, and gives way to a stop.
        console_send();
    }

    const std::string port = std::to_string(descriptor);
    if (linux_close_serial_port(descriptor)) console_print("Serial port " + port + " succesfully closed\n");
    else console_print("[ERROR] closing Serial port " + port + "\n");
    console_print("Serial communication thread exiting\n");
}

void serial_parser_thread()
{
    console_watch(&read_new_quaternion_data);
    read_until_stopped();
    reader_has_ended = true;
}

void reader_start(std::unique_ptr<std::thread> &acquisition_thread)
{
    reader_has_ended = false;
    acquisition_thread = std::make_unique<std::thread>(serial_parser_thread);
}

void reader_stop(std::unique_ptr<std::thread> &acquisition_thread)
{
    read_new_quaternion_data = false;
    acquisition_thread->join();
    acquisition_thread.reset();
}

void reader_reap(std::unique_ptr<std::thread> &acquisition_thread)
{
    if (!acquisition_thread || !reader_has_ended.load()) return;
    acquisition_thread->join();
    acquisition_thread.reset();
}

//----------------------------------------------------------------------------------
// Control panel: lands in Dear ImGui's implicit "Debug" window
//----------------------------------------------------------------------------------
// Counted where that is sure: the sign, the integer digits and five more. Near a power of ten
// the rounding to four places may add a digit, and there (and for the largest values) printf says.
int fixed4Length(float value)
{
    const double v = value;
    if (std::isnan(v) || std::isinf(v)) return std::signbit(v) ? 4 : 3;  // "-nan", "inf", ...
    const double a = std::fabs(v);
    int digits = 1;
    double ten = 10.0;
    for (; a >= ten && digits < 15; ten *= 10.0) digits++;
    if (digits >= 15 || a >= ten - 0.0001) return std::snprintf(nullptr, 0, "%.4f", v);
    return (std::signbit(v) ? 1 : 0) + digits + 5;
}

// The history entry whose line is the longest. The default font's glyphs are all of one width,
// so its line is the widest, and it decides the History box's content width.
static int widestHistoryLine(const std::vector<Vector4> &history)
{
    int widest = 0, longest = -1;
    for (std::size_t i = 0; i < history.size(); i++) {
        const Vector4 &e = history[i];
        const int length = fixed4Length(e.w) + fixed4Length(e.x) + fixed4Length(e.y) + fixed4Length(e.z);
        if (length > longest) {
            longest = length;
            widest = int(i);
        }
    }
    return widest;
}

static void drawControlPanel(const OrientationSnapshot &snapshot, std::unique_ptr<std::thread> &acquisition_thread)
{
    const char *format = "w: %.4f x: %.4f y: %.4f z: %.4f";
    const Vector4 &q = snapshot.quaternion;

    ImGui::Text("Orientation of the MCU");
    ImGui::Text(format, q.w, q.x, q.y, q.z);
    ImGui::Text("Connection to MCU: ");

    ImGui::BeginDisabled(acquisition_thread != nullptr);
    if (ImGui::Button("Connect", ImVec2(0.0f, 0.0f))) {
        read_new_quaternion_data = true;
        reader_start(acquisition_thread);
    }
    ImGui::EndDisabled();
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::BeginDisabled(acquisition_thread == nullptr);
    if (ImGui::Button("Disconnect", ImVec2(0.0f, 0.0f))) reader_stop(acquisition_thread);
    ImGui::EndDisabled();

    ImGui::BeginChild("History", ImVec2(0.0f, 300.0f), ImGuiChildFlags_Borders, ImGuiWindowFlags_HorizontalScrollbar);
    // Only the lines in view are formatted and laid out: the clipper steps over the others by
    // their height, and the widest line is laid out wherever it is, so that the box's content
    // size and scroll range, and so every pixel, are what all 200 lines would make.
    ImGuiListClipper clipper;
    clipper.Begin(int(snapshot.history.size()));
    if (!snapshot.history.empty()) clipper.IncludeItemByIndex(widestHistoryLine(snapshot.history));
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++) {
            const Vector4 &entry = snapshot.history[std::size_t(i)];
            ImGui::Text(format, entry.w, entry.x, entry.y, entry.z);
        }
    // Follow the newest entry while the view is at the bottom; leave a scrolled-up view alone.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

//----------------------------------------------------------------------------------
// Program entry
//----------------------------------------------------------------------------------
int main()
{
    // Initialization
    openStandardDescriptors();  // before any open: the serial line must not become descriptor 1
    std::unique_ptr<std::thread> acquisition_thread;
    reader_start(acquisition_thread);

    OrientationSnapshot snapshot = {{0.0f, 0.0f, 0.0f, 0.0f}, {}};

    rlImGuiSetup(true);

    if (!openWindow()) {
        if (acquisition_thread) reader_stop(acquisition_thread);
        console_print(NO_WINDOW_LINE);
        return 1;
    }
    Camera3D camera = sceneCamera();
    Model model = loadCubeModel();
    Mesh mesh = model.meshes[0];  // the record only: it shares the model's buffers
    Texture2D texture = loadCubeTexture(model);

    // Frame loop
    while (!WindowShouldClose()) {
        reader_reap(acquisition_thread);
        {
            std::lock_guard<std::mutex> lock(quaternion_mutex);
            snapshot.quaternion = newest_quaternion;
            snapshot.history = quaternion_history;
        }

        BeginDrawing();
        drawBackdrop();

        BeginMode3D(camera);
        const Matrix rotation = QuaternionToMatrix(snapshot.quaternion);
        const Matrix translation = MatrixTranslate(CUBE_POSITION.x, CUBE_POSITION.y, CUBE_POSITION.z);
        model.transform = MatrixMultiply(rotation, translation);
        DrawMesh(mesh, model.materials[0], model.transform);
        DrawModel(model, CUBE_POSITION, 1.0f, WHITE);
        EndMode3D();

        rlImGuiBegin();
        drawControlPanel(snapshot, acquisition_thread);
        rlImGuiEnd();

        EndDrawing();
    }

    // De-initialization
    if (acquisition_thread) reader_stop(acquisition_thread);
    UnloadTexture(texture);
    UnloadModel(model);
    CloseWindow();
    std::vector<Vector4>().swap(snapshot.history);
    return 0;
}
