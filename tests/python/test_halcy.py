"""The halcy module against the service program with emulated keyboards.

Run by ctest (python_binding) with the build tree's library, and by
scripts/sdk_package_test.sh with the installed packages. HALCY_TEST_SERVICE
and HALCY_TEST_HIDSIM name the service program and the emulator library.
"""

import os
import subprocess
import tempfile
import threading
import time
import unittest

import halcy


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.endpoint = os.path.join(cls.dir.name, "halcy_pipe")
        env = dict(os.environ, HALCY_PIPE=cls.endpoint,
                   HALCY_STATE_DIR=os.path.join(cls.dir.name, "state"),
                   HIDSIM_DEVICES="alto,basso,corvo",
                   LD_PRELOAD=os.environ["HALCY_TEST_HIDSIM"])
        cls.log = open(os.path.join(cls.dir.name, "service.log"), "w")
        cls.service = subprocess.Popen([os.environ["HALCY_TEST_SERVICE"]], env=env,
                                       stdin=subprocess.DEVNULL, stdout=cls.log,
                                       stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            try:
                with halcy.connect(cls.endpoint) as c:
                    if len(c.keyboards()) == 3:
                        break
            except halcy.Error:
                pass
            if time.monotonic() > deadline or cls.service.poll() is not None:
                cls.tearDownClass()
                raise RuntimeError("the service did not come up with three keyboards")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(10)
        cls.log.close()
        cls.dir.cleanup()

    def setUp(self):
        self.c = halcy.connect(self.endpoint)
        self.addCleanup(self.c.close)
        self.kb = {k.model: k for k in self.c.keyboards()}

    def test_lists_the_keyboards_and_sets_colours(self):
        self.assertEqual(halcy.library_version(), (1, 0, 0))
        self.assertEqual(sorted(self.kb), ["alto", "basso", "corvo"])
        self.assertEqual(len({k.id for k in self.kb.values()}), 3)
        for model in ("alto", "basso", "corvo"):
            self.c.set_key_colour(self.kb[model], 5, (255, 128, 0))
        self.c.set_all_keys_colour(self.kb["basso"], (0, 0, 255))
        self.c.commit(self.kb["basso"])
        self.assertEqual(len(self.c.service_version()), 3)

    def test_errors_are_exceptions_with_code_and_text(self):
        with self.assertRaises(halcy.Error) as caught:
            self.c.commit(self.kb["corvo"])
        self.assertEqual(caught.exception.code, halcy.NOT_SUPPORTED)
        self.assertIn("commit is for Basso keyboards", caught.exception.text)
        with self.assertRaises(halcy.Error) as caught:
            halcy.connect(self.endpoint + ".missing")
        self.assertEqual(caught.exception.code, halcy.NOT_RUNNING)
        self.assertIn("not running", str(caught.exception))
        with self.assertRaises(halcy.Error) as caught:
            self.c.flash(self.kb["alto"], os.path.join(self.dir.name, "none.hex"))
        self.assertEqual(caught.exception.code, halcy.BAD_FILE)

    def test_flash_reports_progress_and_finishes(self):
        waited = []
        self.c.flash(self.kb["alto"], os.environ["HALCY_TEST_FIRMWARE"], progress=waited.append)
        self.assertTrue(waited)
        self.assertEqual(waited, sorted(waited))
        # The client is still connected and answers.
        self.assertEqual(len(self.c.keyboards()), 3)

    def test_flash_cancelled_by_the_callback_or_another_thread(self):
        with self.assertRaises(halcy.Error) as caught:
            self.c.flash(self.kb["alto"], os.environ["HALCY_TEST_FIRMWARE"],
                         progress=lambda seconds: True)
        self.assertEqual(caught.exception.code, halcy.CANCELLED)
        with self.assertRaises(halcy.Error) as caught:
            self.c.keyboards()
        self.assertEqual(caught.exception.code, halcy.CLOSED)

        c = halcy.connect(self.endpoint)
        self.addCleanup(c.close)
        started = threading.Event()
        canceller = threading.Thread(target=lambda: (started.wait(), c.cancel()))
        canceller.start()
        with self.assertRaises(halcy.Error) as caught:
            c.flash(self.kb["alto"], os.environ["HALCY_TEST_FIRMWARE"],
                    progress=lambda seconds: started.set())
        canceller.join()
        self.assertEqual(caught.exception.code, halcy.CANCELLED)


if __name__ == "__main__":
    unittest.main()
