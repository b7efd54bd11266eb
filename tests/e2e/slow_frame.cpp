// A stand-in for the viewer that is slow in one known way: after the key n it
// prints its line at once, then keeps the old picture on the window for the
// number of seconds given as its argument before drawing the new one.  The
// harness's screenshots are tested against it.
#include <GL/glut.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double hold_seconds = 0.5;
bool blue = false;  // the picture: red until the first n, then blue, and so on

void draw() {
    glClearColor(blue ? 0.0f : 1.0f, 0.0f, blue ? 1.0f : 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glutSwapBuffers();
}

void key(unsigned char k, int, int) {
    if (k == 'q') std::exit(0);
    if (k != 'n') return;
    blue = !blue;
    std::printf("done, %s\n", blue ? "blue" : "red");
    std::this_thread::sleep_for(std::chrono::duration<double>(hold_seconds));
}

}  // namespace

int main(int argc, char** argv) {
    glutInit(&argc, argv);
    if (argc == 2) hold_seconds = std::atof(argv[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE);
    glutInitWindowPosition(0, 0);
    glutInitWindowSize(640, 480);
    glutCreateWindow("OpenGL Framework");
    glutDisplayFunc(draw);
    glutIdleFunc(draw);
    glutKeyboardFunc(key);
    glutMainLoop();
}
