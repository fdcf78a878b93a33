/*
 * Demonstration client: connects to sdk_demo_server on this machine and sends one message a
 * second, each inside a business transaction "Checkout" with an exit call to an HTTP backend.
 * It talks to the local controller over plain HTTP (see scripts/demo).
 */
#include <velanor.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The build may move the ports (the demonstration test runs beside other programs). */
#ifndef DEMO_CONTROLLER_PORT
#define DEMO_CONTROLLER_PORT 8090
#endif
#ifndef DEMO_ECHO_PORT
/* Has to match the port sdk_demo_server is built with; both default to 8080. */
#define DEMO_ECHO_PORT 8080
#endif

#define MAX 80
#define PASSES 1000

/* The server uses the same application name but another tier, so the local controller files both
   programs under one application and can tell a continued transaction by its tier. */
static const char kAppName[] = "VelanorDemo";
static const char kTierName[] = "ClientTier";
static const char kNodeName[] = "ClientNode1";
static const char kControllerHost[] = "localhost";
static const char kAccountName[] = "demoaccount";
static const char kAccessKey[] = "3f2b8c4e-91a7-4d6b-b0e5-7c1d2a9f6e34";
static const char kBackendName[] = "first backend";
static const char kBackendHost[] = "inventory.demo.invalid";

/* Each pass sends one message, reads the echo, and then makes one exit call inside the transaction
   begun at the top. */
static void func(int sockfd) {
    char buff[MAX];
    for (int pass = 0; pass < PASSES; ++pass) {
        vln_bt_handle btHandle = vln_bt_begin("Checkout", NULL);
        vln_bt_enable_snapshot(btHandle);

        printf("Enter the string : ");
        memset(buff, 0, sizeof buff);
        /* The last pass sends "exit", which the server echoes before it stops. The loop ends on
           that echo, not on the text sent. */
        strcpy(buff, pass == PASSES - 1 ? "exit" : "hi");
        /* The whole buffer goes out, 80 bytes with zeros after the text, so the server sees a
           terminated string. */
        write(sockfd, buff, sizeof buff);

        memset(buff, 0, sizeof buff);
        /* One byte less than the buffer is read, so the zero from memset always ends the text for
           printf. */
        read(sockfd, buff, sizeof buff - 1);
        printf("From Server : %s", buff);
        if (strncmp(buff, "exit", 4) == 0) {
            printf("Client Exit...\n");
            break;
        }

        /* The order matters to a reader of the API: the backend is declared, described and added
           before the exit call refers to it by name. */
        vln_backend_declare("HTTP", kBackendName);
        vln_backend_set_identifying_property(kBackendName, "HOST", kBackendHost);
        /* Non-zero means failure. It is only printed, and the pass carries on. */
        if (vln_backend_set_identifying_property(kBackendName, "PORT", "1010")) {
            printf("Error: vln_backend_set_identifying_property: ");
        }
        if (vln_backend_prevent_agent_resolution(kBackendName)) {
            printf("Error: vln_backend_prevent_agent_resolution");
        }
        if (vln_backend_add(kBackendName)) {
            printf("Error: vln_backend_ad");
        }

        vln_exitcall_handle ecHandle = vln_exitcall_begin(btHandle, kBackendName);
        if (vln_exitcall_set_details(ecHandle, "backend ONE")) {
            printf("Error: vln_exitcall_set_details");
        }
        vln_exitcall_end(ecHandle);

        /* Sleeping before the transaction ends makes the pause part of its duration. */
        sleep(1);
        vln_bt_end(btHandle);
    }
}

int main(void) {
    vln_config* cfg = vln_config_init();
    vln_config_set_app_name(cfg, kAppName);
    vln_config_set_tier_name(cfg, kTierName);
    vln_config_set_node_name(cfg, kNodeName);
    vln_config_set_controller_host(cfg, kControllerHost);
    vln_config_set_controller_port(cfg, DEMO_CONTROLLER_PORT);
    vln_config_set_controller_account(cfg, kAccountName);
    vln_config_set_controller_access_key(cfg, kAccessKey);
    /* Has to agree with the port: 8090 is the local controller's default for plain HTTP. */
    vln_config_set_controller_use_ssl(cfg, 0);
    if (vln_sdk_init(cfg)) {
        printf("Error: sdk init: \n");
        return -1;
    }

    int sockfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sockfd == -1) {
        printf("socket creation failed...\n");
        return 0;
    }
    printf("Socket successfully created..\n");

    struct sockaddr_in servaddr;
    memset(&servaddr, 0, sizeof servaddr);
    servaddr.sin_family = AF_INET;
    servaddr.sin_addr.s_addr = inet_addr("127.0.0.1");
    /* The port goes in network byte order, so 8080 (0x1F90) is stored as the bytes 1F 90. */
    servaddr.sin_port = htons(DEMO_ECHO_PORT);
    if (connect(sockfd, (struct sockaddr*)&servaddr, sizeof servaddr) != 0) {
        printf("connection with the server failed...\n");
        return 0;
    }
    printf("connected to the server..\n");

    func(sockfd);
    close(sockfd);
    return 0;
}
