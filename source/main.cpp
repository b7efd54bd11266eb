// voxsurf: an interactive viewer for volumes of 8-bit voxels.
//
// Sections:
//   [settings]   viewer settings shared by the callbacks
//   [arrays]     vertex and normal arrays
//   [generators] points, cubes and isosurface into the arrays
//   -- everything below needs GL and is left out of VOXSURF_GEOMETRY_ONLY builds --
//   [drawing]    immediate drawing and the per-mode draw
//   [frame]      frame, camera, axes and projection
//   [input]      keyboard and mouse
//   [start-up]   loading, window and fixed GL state, main

#include "main.h"

#include <cstdio>

#include "marching_tetrahedra.h"
#include "volume.h"

// ---- [settings] The state the callbacks share. --------------------------------------

int display_mode = 2;
int use_arrays = 1;
unsigned char isovalue = 128;
unsigned char epsilon = 0;
int regenerate_arrays = 1;
int entered_number = 0;
int display_fps_counter = 0;
int backface_culling = 0;
float camDistance = 100.0f;
float camRotZ = 45.0f;
float camAzimuth = 20.0f;
int mouse_mode = 0;
int mx = 0, my = 0;
float saved_camRotZ = 0.0f, saved_camAzimuth = 0.0f, saved_camDistance = 0.0f;
struct timeval t0, t1;
int frames_drawn = 0;

// ---- [arrays] Fixed storage for the geometry of the current mode. --------------------

float vertices[kArrayFloats];
float normals[kArrayFloats];
int num_vertices_in_array = 0;
int num_vertices_dropped = 0;

void ClearArrays() {
    num_vertices_in_array = 0;
    num_vertices_dropped = 0;
}

void AddVertexToArray(vec3 v, vec3 n) {
    if (num_vertices_in_array >= kMaxVertices) {
        ++num_vertices_dropped;
        return;
    }
    float *pv = &vertices[3 * num_vertices_in_array];
    float *pn = &normals[3 * num_vertices_in_array];
    pv[0] = v.x;
    pv[1] = v.y;
    pv[2] = v.z;
    pn[0] = n.x;
    pn[1] = n.y;
    pn[2] = n.z;
    ++num_vertices_in_array;
}

// ---- [generators] Geometry of each display mode, appended to the arrays. -------------

namespace {

// Points and cubes show a voxel when its value lies within epsilon of isovalue,
// compared in int so nothing wraps at 0 or 255.
inline bool selected(unsigned char value) {
    int d = static_cast<int>(value) - static_cast<int>(isovalue);
    return (d < 0 ? -d : d) <= epsilon;
}

}  // namespace

void FillArrayWithPoints() {
    int idx = 0;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i, ++idx) {
                if (!selected(volume[idx])) continue;
                AddVertexToArray(v3_create(static_cast<float>((i + 0.5) * sizex),
                                           static_cast<float>((j + 0.5) * sizey),
                                           static_cast<float>((k + 0.5) * sizez)),
                                 v3_create(0.0f, 0.0f, 0.0f));
            }
        }
    }
}

void FillArrayWithCubes() {
    int idx = 0;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i, ++idx) {
                if (!selected(volume[idx])) continue;
                // Products, not sums: a voxel's maximum is exactly its neighbour's minimum.
                float minx = i * sizex, miny = j * sizey, minz = k * sizez;
                float maxx = (i + 1) * sizex, maxy = (j + 1) * sizey, maxz = (k + 1) * sizez;
                vec3 n = v3_create(0, 0, -1);
                AddVertexToArray(v3_create(minx, miny, minz), n);
                AddVertexToArray(v3_create(maxx, miny, minz), n);
                AddVertexToArray(v3_create(maxx, maxy, minz), n);
                AddVertexToArray(v3_create(minx, maxy, minz), n);
                n = v3_create(0, 0, 1);
                AddVertexToArray(v3_create(minx, miny, maxz), n);
                AddVertexToArray(v3_create(maxx, miny, maxz), n);
                AddVertexToArray(v3_create(maxx, maxy, maxz), n);
                AddVertexToArray(v3_create(minx, maxy, maxz), n);
                n = v3_create(0, -1, 0);
                AddVertexToArray(v3_create(minx, miny, minz), n);
                AddVertexToArray(v3_create(maxx, miny, minz), n);
                AddVertexToArray(v3_create(maxx, miny, maxz), n);
                AddVertexToArray(v3_create(minx, miny, maxz), n);
                n = v3_create(0, 1, 0);
                AddVertexToArray(v3_create(minx, maxy, minz), n);
                AddVertexToArray(v3_create(maxx, maxy, minz), n);
                AddVertexToArray(v3_create(maxx, maxy, maxz), n);
                AddVertexToArray(v3_create(minx, maxy, maxz), n);
                n = v3_create(-1, 0, 0);
                AddVertexToArray(v3_create(minx, miny, minz), n);
                AddVertexToArray(v3_create(minx, maxy, minz), n);
                AddVertexToArray(v3_create(minx, maxy, maxz), n);
                AddVertexToArray(v3_create(minx, miny, maxz), n);
                n = v3_create(1, 0, 0);
                AddVertexToArray(v3_create(maxx, miny, minz), n);
                AddVertexToArray(v3_create(maxx, maxy, minz), n);
                AddVertexToArray(v3_create(maxx, maxy, maxz), n);
                AddVertexToArray(v3_create(maxx, miny, maxz), n);
            }
        }
    }
}

void FillArrayWithIsosurface() {
    triangle tri[12];
    // 64 bits: a large noisy volume can exceed 2^31 triangles.
    long long tri_count = 0;
    for (int x = 0; x < nx - 1; ++x) {
        for (int y = 0; y < ny - 1; ++y) {
            for (int z = 0; z < nz - 1; ++z) {
                unsigned char iso = isovalue;
                cell c = get_cell(x, y, z);
                int n = generate_cell_triangles(tri, c, iso);
                tri_count += n;
                for (int i = 0; i < n; ++i) {
                    vec3 p0 = tri[i].p[0], p1 = tri[i].p[1], p2 = tri[i].p[2];
                    vec3 normal =
                        v3_normalize(v3_crossprod(v3_subtract(p1, p0), v3_subtract(p2, p0)));
                    AddVertexToArray(p0, normal);
                    AddVertexToArray(p1, normal);
                    AddVertexToArray(p2, normal);
                }
            }
        }
    }
    std::printf("generated %lld triangles\n", tri_count);
}

#ifndef VOXSURF_GEOMETRY_ONLY

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <cmath>
#include <cstdlib>

// ---- [drawing] Immediate drawing and the draw of the current mode. -------------------

// One point per selected voxel, at the voxel's centre.
void DrawVolumeAsPoints() {
    glBegin(GL_POINTS);
    int idx = 0;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i, ++idx) {
                if (!selected(volume[idx])) continue;
                glVertex3f(static_cast<float>((i + 0.5) * sizex),
                           static_cast<float>((j + 0.5) * sizey),
                           static_cast<float>((k + 0.5) * sizez));
            }
        }
    }
    glEnd();
}

// One solid cube per selected voxel, filling the voxel's box.
void DrawVolumeAsCubes() {
    int idx = 0;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i, ++idx) {
                if (!selected(volume[idx])) continue;
                glPushMatrix();
                glTranslatef(static_cast<float>((i + 0.5) * sizex),
                             static_cast<float>((j + 0.5) * sizey),
                             static_cast<float>((k + 0.5) * sizez));
                glScalef(sizex, sizey, sizez);
                glutSolidCube(1.0);
                glPopMatrix();
            }
        }
    }
}

// The isosurface is only drawn from the arrays.
void DrawVolumeAsIsosurface() {}

// Draws the volume in display_mode, refilling the arrays first when they are stale.
void DrawVolumeUsingCurrentDisplayMode() {
    if (use_arrays) {
        if (regenerate_arrays == 1) {
            std::printf("Filling vertex/normal arrays... ");
            std::fflush(stdout);
            ClearArrays();
            switch (display_mode) {
                case 0:
                    FillArrayWithPoints();
                    break;
                case 1:
                    FillArrayWithCubes();
                    break;
                case 2:
                    FillArrayWithIsosurface();
                    break;
                default:
                    break;
            }
            if (num_vertices_dropped > 0) {
                std::printf(
                    "WARNING: %d vertices did not fit in the arrays (room for %d); the "
                    "picture is incomplete\n",
                    num_vertices_dropped, kMaxVertices);
            }
            std::printf("done, %d array vertices used (1 per point, 4 per quad, 3 per triangle)\n",
                        num_vertices_in_array);
            regenerate_arrays = 0;
        }
        glEnableClientState(GL_VERTEX_ARRAY);
        glVertexPointer(3, GL_FLOAT, 0, vertices);
        if (display_mode > 0) {
            glEnableClientState(GL_NORMAL_ARRAY);
            glNormalPointer(GL_FLOAT, 0, normals);
        }
    }

    glColor3f(0.6f, 0.0f, 0.0f);
    if (display_mode == 0) {
        glDisable(GL_LIGHTING);
    } else {
        glEnable(GL_LIGHTING);
    }

    switch (display_mode) {
        case 0:
            glPointSize(8.0f);
            if (use_arrays) {
                glDrawArrays(GL_POINTS, 0, num_vertices_in_array);
            } else {
                DrawVolumeAsPoints();
            }
            break;
        case 1:
            if (use_arrays) {
                glDrawArrays(GL_QUADS, 0, num_vertices_in_array);
            } else {
                glEnable(GL_RESCALE_NORMAL);
                DrawVolumeAsCubes();
                glDisable(GL_RESCALE_NORMAL);
            }
            break;
        case 2:
            if (use_arrays) {
                glDrawArrays(GL_TRIANGLES, 0, num_vertices_in_array);
            } else {
                DrawVolumeAsIsosurface();
            }
            break;
        default:
            break;
    }

    if (use_arrays) {
        glDisableClientState(GL_VERTEX_ARRAY);
        if (display_mode > 0) glDisableClientState(GL_NORMAL_ARRAY);
    }
}

// ---- [frame] Frame, orbit camera, head light, axes and projection. -------------------

namespace {

// Slightly below pi; the camera's angles are converted with exactly this.
constexpr double kPi = 3.1415926535;

double seconds(const struct timeval &t) { return t.tv_sec + t.tv_usec / 1000000.0; }

}  // namespace

// Loads the modelview matrix of the orbit camera and puts light 0 at the eye.
void SetupCamera() {
    glLoadIdentity();
    float beta = static_cast<float>(camAzimuth / 180.0 * kPi);
    float gamma = static_cast<float>(camRotZ / 180.0 * kPi);
    float t = static_cast<float>(camDistance * std::cos(static_cast<double>(beta)));
    float cz = static_cast<float>(camDistance * std::sin(static_cast<double>(beta)));
    float cx = static_cast<float>(t * std::cos(static_cast<double>(gamma)));
    float cy = static_cast<float>(-t * std::sin(static_cast<double>(gamma)));
    gluLookAt(cx, cy, cz, 0, 0, 0, 0, 0, 1);
    glTranslatef(static_cast<float>(-0.5 * nx * sizex), static_cast<float>(-0.5 * ny * sizey),
                 static_cast<float>(-0.5 * nz * sizez));
    float light_position[4] = {static_cast<float>(0.5 * nx * sizex + cx),
                               static_cast<float>(0.5 * ny * sizey + cy),
                               static_cast<float>(0.5 * nz * sizez + cz), 1.0f};
    glLightfv(GL_LIGHT0, GL_POSITION, light_position);
}

// The volume's x, y and z edges at the origin in red, green and blue, unlit.
void DrawVolumeAxes() {
    glPushAttrib(GL_LIGHTING_BIT);
    glDisable(GL_LIGHTING);
    glBegin(GL_LINES);
    glColor3f(1, 0, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(nx * sizex, 0, 0);
    glColor3f(0, 1, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(0, ny * sizey, 0);
    glColor3f(0, 0, 1);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 0, nz * sizez);
    glEnd();
    glPopAttrib();
}

// Display and idle callback: one frame, timed in periods of 30.
void DrawScene() {
    if (frames_drawn == 0) {
        glFinish();
        gettimeofday(&t0, nullptr);
    }
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    SetupCamera();
    DrawVolumeAxes();
    DrawVolumeUsingCurrentDisplayMode();
    ++frames_drawn;
    if (frames_drawn == 30) {
        glFinish();
        gettimeofday(&t1, nullptr);
        if (display_fps_counter) {
            double diff = seconds(t1) - seconds(t0);
            std::printf("%.1f fps (%f secs for %d frames)\n", frames_drawn / diff, diff,
                        frames_drawn);
        }
        frames_drawn = 0;
    }
    glutSwapBuffers();
}

// Reshape callback: viewport and a 45-degree perspective.
void ReSizeScene(int Width, int Height) {
    if (Height == 0) Height = 1;
    glViewport(0, 0, Width, Height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45.0, static_cast<double>(Width) / Height, static_cast<double>(0.1f), 10000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

// ---- [input] Keyboard commands and mouse drags. ---------------------------------------

namespace {

unsigned char clamp_byte(int newvalue) {
    return static_cast<unsigned char>(newvalue < 0 ? 0 : newvalue > 255 ? 255 : newvalue);
}

}  // namespace

// Keyboard callback: every command of the viewer.
void keyPressed(unsigned char key, int x, int y) {
    (void)x;
    (void)y;
    int redraw = 0;
    switch (key) {
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            // Unsigned arithmetic wraps modulo 2^32 without overflow; only the low
            // eight bits are ever used.
            entered_number =
                static_cast<int>(static_cast<unsigned>(entered_number) * 10u + (key - '0'));
            break;
        case 'i':
            isovalue = static_cast<unsigned char>(entered_number);
            entered_number = 0;
            std::printf("Setting isovalue to %d\n", isovalue);
            redraw = 1;
            break;
        case 'e':
            epsilon = static_cast<unsigned char>(entered_number);
            entered_number = 0;
            std::printf("Setting epsilon to %d\n", epsilon);
            redraw = 1;
            break;
        case '[':
            isovalue = clamp_byte(isovalue - 10);
            std::printf("Setting isovalue to %d\n", isovalue);
            redraw = 1;
            break;
        case ']':
            isovalue = clamp_byte(isovalue + 10);
            std::printf("Setting isovalue to %d\n", isovalue);
            redraw = 1;
            break;
        case '{':
            epsilon = clamp_byte(epsilon - 2);
            std::printf("Setting epsilon to %d\n", epsilon);
            redraw = 1;
            break;
        case '}':
            epsilon = clamp_byte(epsilon + 2);
            std::printf("Setting epsilon to %d\n", epsilon);
            redraw = 1;
            break;
        case 'p':
            display_mode = 0;
            redraw = 1;
            break;
        case 'c':
            display_mode = 1;
            redraw = 1;
            break;
        case 's':
            display_mode = 2;
            redraw = 1;
            break;
        case 'a':
            use_arrays = 1 - use_arrays;
            std::printf(use_arrays ? "Now using arrays\n" : "Stopped using arrays\n");
            glutPostRedisplay();
            break;
        case 'b':
            backface_culling = 1 - backface_culling;
            if (backface_culling) {
                glEnable(GL_CULL_FACE);
            } else {
                glDisable(GL_CULL_FACE);
            }
            std::printf(backface_culling ? "Backface culling is now enabled\n"
                                         : "Backface culling is now disabled\n");
            glutPostRedisplay();
            break;
        case 'f':
            display_fps_counter = 1 - display_fps_counter;
            break;
        case 'q':
            std::exit(-1);
        default:
            break;
    }
    if (redraw) {
        regenerate_arrays = 1;
        glutPostRedisplay();
    }
}

// Special-key callback: no special key has a command.
void specialKeyPressed(int key, int x, int y) {
    (void)key;
    (void)x;
    (void)y;
}

// Mouse-button callback: a left press starts orbiting, a right press zooming.
void mouseFunc(int button, int state, int x, int y) {
    if (state == GLUT_DOWN) {
        if (mouse_mode != 0) return;  // a zoom drag ignores further presses
        if (button == GLUT_LEFT_BUTTON) {
            mouse_mode = GLUT_LEFT_BUTTON;
            saved_camRotZ = camRotZ;
            saved_camAzimuth = camAzimuth;
            mx = x;
            my = y;
        } else if (button == GLUT_RIGHT_BUTTON) {
            mouse_mode = GLUT_RIGHT_BUTTON;
            saved_camDistance = camDistance;
            my = y;
        }
    } else if (state == GLUT_UP && button == mouse_mode) {
        mouse_mode = 0;
    }
}

// Motion callback: the camera follows the pointer from the anchor of the drag.
void motionFunc(int x, int y) {
    int dx = mx - x;
    int dy = my - y;
    if (mouse_mode == GLUT_LEFT_BUTTON) {
        camRotZ = static_cast<float>(saved_camRotZ - 0.25 * dx);
        camAzimuth = static_cast<float>(saved_camAzimuth - 0.25 * dy);
        if (camAzimuth > 89.99) {
            camAzimuth = static_cast<float>(89.99);
        } else if (camAzimuth < -89.99) {
            camAzimuth = static_cast<float>(-89.99);
        }
    } else if (mouse_mode == GLUT_RIGHT_BUTTON) {
        camDistance = saved_camDistance - dy * sizex;
        if (camDistance < 0.01) camDistance = 0.01f;
    }
}

// ---- [start-up] Loading, window, fixed GL state and the main loop. --------------------

// Loads the volume and sets the iso-value and the starting camera distance.
void initialize_volume(const char *fname, unsigned char iso) {
    read_volume(fname);
    isovalue = iso;
    std::printf("Iso-value = %d\n", isovalue);
    camDistance = static_cast<float>(2.0 * nx * sizex);
}

// The OpenGL state that stays fixed for the whole run.
void InitOpenGL() {
    float light_ambient[4] = {0.4f, 0.4f, 0.4f, 0.0f};
    float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    float mat_no_specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glClearColor(0.7f, 0.7f, 1.0f, 1.0f);
    glEnable(GL_COLOR_MATERIAL);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, red);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, mat_no_specular);
    glLightfv(GL_LIGHT0, GL_AMBIENT, light_ambient);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glShadeModel(GL_FLAT);
}

int main(int argc, char **argv) {
    glutInit(&argc, argv);
    // Line-buffered, so every progress line reaches a pipe or file as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    if (argc != 3) {
        std::printf("usage: %s datafile isovalue\n", argv[0]);
        std::exit(0);
    }
    // As atoi, with strtol's clamping for out-of-range text; the low 8 bits count.
    unsigned char iso = static_cast<unsigned char>(std::strtol(argv[2], nullptr, 10));
    initialize_volume(argv[1], iso);

    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_ALPHA | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutInitWindowPosition(0, 0);
    glutCreateWindow("OpenGL Framework");

    glutDisplayFunc(DrawScene);
    glutIdleFunc(DrawScene);
    glutReshapeFunc(ReSizeScene);
    glutSpecialFunc(specialKeyPressed);
    glutKeyboardFunc(keyPressed);
    glutMouseFunc(mouseFunc);
    glutMotionFunc(motionFunc);

    InitOpenGL();
    glutMainLoop();
    return 0;
}

#endif  // VOXSURF_GEOMETRY_ONLY
