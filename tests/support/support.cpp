// Anchors the test support library; the helpers themselves live in the other files here.
